#pragma once

// The part of the GenICam 3.3 base and GenApi libraries that the camera code uses:
// the string type and its list, the exception family, the node map interface and
// its enumeration nodes.

#include <cstddef>
#include <exception>
#include <ostream>
#include <string>
#include <vector>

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

// A list of texts, as GenApi hands out names.
class gcstring_vector {
 public:
  using const_iterator = std::vector<gcstring>::const_iterator;

  std::size_t size() const { return items.size(); }
  bool empty() const { return items.empty(); }
  gcstring const& operator[](std::size_t index) const { return items[index]; }
  void push_back(gcstring const& text) { items.push_back(text); }
  void clear() { items.clear(); }
  const_iterator begin() const { return items.begin(); }
  const_iterator end() const { return items.end(); }

 private:
  std::vector<gcstring> items;
};

}  // namespace GenICam_3_3_LUCID

namespace GenApi_3_3_LUCID {

typedef GenICam_3_3_LUCID::gcstring_vector StringList_t;

// One feature of a node map; the node map owns it.
class INode {
 public:
  virtual GenICam_3_3_LUCID::gcstring GetName(bool FullQualified = false) const = 0;

 protected:
  virtual ~INode() = default;
};

// An enumeration feature.
class IEnumeration : public INode {
 public:
  // The symbolic names of the entries it can take now.
  virtual void GetSymbolics(StringList_t& Symbolics) = 0;

 protected:
  ~IEnumeration() override = default;
};

// A node seen as one kind of feature: invalid for a null node or one of another
// kind, and then using it throws AccessException.
template <typename T>
class CPointer {
 public:
  CPointer(INode* node = nullptr) : pointer(dynamic_cast<T*>(node)) {}  // NOLINT(google-explicit-constructor)

  bool IsValid() const { return pointer != nullptr; }
  T* operator->() const {
    if (pointer == nullptr) throw GenICam_3_3_LUCID::AccessException("NULL pointer dereferenced", __FILE__, __LINE__);
    return pointer;
  }

 private:
  T* pointer;
};
typedef CPointer<IEnumeration> CEnumerationPtr;

// A device's set of features. Values are read and written through the Arena
// helpers (Arena::GetNodeValue, Arena::SetNodeValue, Arena::ExecuteNode).
class INodeMap {
 public:
  virtual GenICam_3_3_LUCID::gcstring GetDeviceName() = 0;
  // The feature of that name, or null when the map has none.
  virtual INode* GetNode(GenICam_3_3_LUCID::gcstring const& Name) const = 0;

 protected:
  virtual ~INodeMap() = default;
};

}  // namespace GenApi_3_3_LUCID

namespace GenICam = GenICam_3_3_LUCID;
namespace GenApi = GenApi_3_3_LUCID;
