#pragma once

// The part of the GenICam 3.3 base and GenApi libraries that the camera code uses:
// the string type, the exception family and the node map interface.

#include <cstddef>
#include <exception>
#include <ostream>
#include <string>

namespace GenICam_3_3_LUCID {

class gcstring {
 public:
  gcstring() = default;
  gcstring(char const* text);  // NOLINT(google-explicit-constructor): converts like the original
  gcstring(char const* text, std::size_t count);

  char const* c_str() const { return text.c_str(); }
  std::size_t size() const { return text.size(); }
  std::size_t length() const { return text.size(); }
  bool empty() const { return text.empty(); }
  operator char const*() const { return text.c_str(); }  // NOLINT(google-explicit-constructor)

  bool operator==(gcstring const& other) const { return text == other.text; }
  bool operator!=(gcstring const& other) const { return text != other.text; }
  bool operator==(char const* other) const { return text == (other != nullptr ? other : ""); }
  bool operator!=(char const* other) const { return !(*this == other); }
  bool operator<(gcstring const& other) const { return text < other.text; }

  gcstring& operator+=(gcstring const& other);

 private:
  std::string text;
};

// Without these, "text" == s would compare pointers through the conversion above.
inline bool operator==(char const* left, gcstring const& right) { return right == left; }
inline bool operator!=(char const* left, gcstring const& right) { return right != left; }
gcstring operator+(gcstring left, gcstring const& right);
std::ostream& operator<<(std::ostream& stream, gcstring const& text);

// Every failure of the platform arrives as one of these. GetDescription() is the
// bare reason; what() adds the exception's kind and where it was raised.
class GenericException : public std::exception {
 public:
  GenericException(char const* description, char const* sourceFileName, unsigned int sourceLine);

  char const* GetDescription() const noexcept { return description.c_str(); }
  char const* GetSourceFileName() const noexcept { return sourceFileName.c_str(); }
  unsigned int GetSourceLine() const noexcept { return sourceLine; }
  char const* what() const noexcept override { return message.c_str(); }

 protected:
  GenericException(char const* description, char const* sourceFileName, unsigned int sourceLine,
                   char const* exceptionType);

 private:
  std::string description;
  std::string sourceFileName;
  unsigned int sourceLine;
  std::string message;
};

#define PELNO_GENICAM_EXCEPTION(Name)                                                  \
  class Name : public GenericException {                                               \
   public:                                                                             \
    Name(char const* description, char const* sourceFileName, unsigned int sourceLine) \
        : GenericException(description, sourceFileName, sourceLine, #Name) {}          \
  }

PELNO_GENICAM_EXCEPTION(TimeoutException);
PELNO_GENICAM_EXCEPTION(AccessException);
PELNO_GENICAM_EXCEPTION(InvalidArgumentException);
PELNO_GENICAM_EXCEPTION(OutOfRangeException);
PELNO_GENICAM_EXCEPTION(LogicalErrorException);
PELNO_GENICAM_EXCEPTION(RuntimeException);

#undef PELNO_GENICAM_EXCEPTION

}  // namespace GenICam_3_3_LUCID

namespace GenApi_3_3_LUCID {

// A device's set of features. Values are read and written through the Arena
// helpers (Arena::GetNodeValue, Arena::SetNodeValue, Arena::ExecuteNode).
class INodeMap {
 public:
  virtual GenICam_3_3_LUCID::gcstring GetDeviceName() = 0;

 protected:
  virtual ~INodeMap() = default;
};

}  // namespace GenApi_3_3_LUCID

namespace GenICam = GenICam_3_3_LUCID;
namespace GenApi = GenApi_3_3_LUCID;
