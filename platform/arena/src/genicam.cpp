/*
 * A minimal GenICam string and base exception: gcstring wraps a std::string and treats a null
 * pointer as empty text, and GenericException builds its message once, at construction.
 */
#include "GenICam.h"

namespace GenICam_3_3_LUCID {

gcstring::gcstring(char const* text) : text(text != nullptr ? text : "") {}

gcstring::gcstring(char const* text, std::size_t count) : text(text != nullptr ? std::string(text, count) : "") {}

gcstring& gcstring::operator+=(gcstring const& other) {
  text += other.text;
  return *this;
}

// left is taken by value, so the sum is a new string and neither operand changes.
gcstring operator+(gcstring left, gcstring const& right) { return left += right; }

std::ostream& operator<<(std::ostream& stream, gcstring const& text) { return stream << text.c_str(); }

GenericException::GenericException(char const* description, char const* sourceFileName, unsigned int sourceLine)
    : GenericException(description, sourceFileName, sourceLine, "GenericException") {}

GenericException::GenericException(char const* description, char const* sourceFileName, unsigned int sourceLine,
                                   char const* exceptionType)
    : description(description != nullptr ? description : ""),
      sourceFileName(sourceFileName != nullptr ? sourceFileName : ""),
      sourceLine(sourceLine) {
  message = this->description + " : " + exceptionType + " thrown (file '" + this->sourceFileName + "', line " +
            std::to_string(sourceLine) + ")";
}

}  // namespace GenICam_3_3_LUCID
