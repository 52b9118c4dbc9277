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
  "typeinfo for pelno::sdk::ISensor"
  "pelno::sdk::SerialNumber::SerialNumber"
  "pelno::sdk::SerialNumber::ToString"
)
status=0
for symbol in "${required[@]}"; do
  if ! grep -qF "$symbol" <<<"$symbols"; then
    echo "missing export: $symbol" >&2
    status=1
  fi
done
if grep -qF "pelno::utilities::Logging::" <<<"$symbols"; then
  echo "internal class pelno::utilities::Logging is exported" >&2
  status=1
fi
if grep -qF "pelno::data::LazyPointCloud::" <<<"$symbols"; then
  echo "internal class pelno::data::LazyPointCloud is exported" >&2
  status=1
fi
if grep -qE "pelno::sensor::|pelno::utilities::(ResponseWaiter|MessageCapturer)" <<<"$symbols"; then
  echo "internal sensor classes are exported" >&2
  status=1
fi
[ $status -eq 0 ] && echo "exports of $lib: ok"
exit $status
