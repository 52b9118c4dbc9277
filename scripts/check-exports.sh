#!/usr/bin/env bash
# Checks that the SDK's shared library exports its public API and hides the rest.
set -euo pipefail
build_dir=${1:-build/default}
lib=$(find "$build_dir" -name 'libPelno_SDK.so*' -type f | head -n 1)
[ -n "$lib" ] || { echo "libPelno_SDK.so not found under $build_dir" >&2; exit 1; }
symbols=$(nm -D --defined-only -C "$lib")

required=(
  "pelno::sdk::SetLogOutputFolder"
  "pelno::sdk::SetLogSeverity"
  "pelno::sdk::GetLogSeverity"
  "pelno::sdk::GetLogTypeString"
  "pelno::sdk::SetLogCallBack"
  "pelno::sdk::Log("
  "pelno::sdk::Exception::Exception"
  "pelno::sdk::Exception::what"
  "pelno::sdk::GetVersion"
  "pelno::sdk::version::GetSDKVersion"
  "pelno::sdk::CreatePointCloud"
  "typeinfo for pelno::sdk::IPointCloud"
  "pelno::sdk::CreateImage"
  "pelno::sdk::TakePixelData"
  "pelno::sdk::ReturnPixelBuffer"
  "typeinfo for pelno::sdk::ISensor"
  "pelno::sdk::SerialNumber::SerialNumber"
  "pelno::sdk::SerialNumber::ToString"
  "pelno::camera::Camera::Camera("
)
status=0
for symbol in "${required[@]}"; do
  if ! grep -qF "$symbol" <<<"$symbols"; then
    echo "missing export: $symbol" >&2
    status=1
  fi
done
# Only the symbol's own name counts: template instantiations of standard types
# (a std::thread state over an internal class, say) may mention internal names.
names=$(awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' <<<"$symbols")
internal=(
  "pelno::utilities::Logging::"
  "pelno::data::LazyPointCloud::"
  "pelno::sensor::"
  "pelno::utilities::ResponseWaiter"
  "pelno::utilities::MessageCapturer"
  "pelno::communication::"
  "asio::"
)
for prefix in "${internal[@]}"; do
  # The prefixes hold no regular-expression characters besides the literal colons.
  if grep -qE "^((typeinfo|typeinfo name|vtable|VTT|guard variable) for )?$prefix" <<<"$names"; then
    echo "internal symbols of $prefix are exported" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "exports of $lib: ok"
exit $status
