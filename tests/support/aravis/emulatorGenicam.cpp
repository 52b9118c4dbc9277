/*
 * Reads the GenICam XML of aravis's GigE Vision camera emulator and uses libxml2 to add the
 * features the emulator lacks. The text is parsed into a document owned by a unique_ptr. A private
 * Extender then appends nodes under the root, and the document is dumped back to UTF-8 text. Each
 * new feature gets its own register node, with addresses counted up by 16 from a fixed free
 * address, so it is backed by plain emulator memory. Features already present by name are skipped,
 * and an entry list whose first name is already there is not added again.
 */
#include "support/aravis/emulatorGenicam.h"

#include <arv.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace pelno::test {

namespace {

// Free memory of the emulator, far from its own registers and from the bootstrap block.
constexpr uint32_t FIRST_FREE_ADDRESS = 0x4000;

// xmlFreeDoc frees the whole tree, so node pointers taken from a Document are invalid once it goes
// out of scope; callers copy names and values into strings first.
struct DocumentDeleter {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using Document = std::unique_ptr<xmlDoc, DocumentDeleter>;

Document Parse(std::string const& genicam) {
  // XML_PARSE_NONET keeps libxml2 from fetching external resources over the network; "genicam.xml"
  // only names the buffer in libxml2's messages.
  Document document(xmlReadMemory(genicam.data(), static_cast<int>(genicam.size()), "genicam.xml", nullptr,
                                  XML_PARSE_NONET));
  // A document without a root element is rejected as well, because every caller dereferences the
  // root.
  if (!document || xmlDocGetRootElement(document.get()) == nullptr) {
    throw std::runtime_error("the emulator's GenICam description does not parse");
  }
  return document;
}

std::string Attribute(xmlNode const* node, char const* name) {
  // xmlGetProp returns an allocated copy, or null when the attribute is absent; absence becomes an
  // empty string.
  xmlChar* value = xmlGetProp(node, reinterpret_cast<xmlChar const*>(name));
  std::string text = value != nullptr ? reinterpret_cast<char const*>(value) : "";
  xmlFree(value);
  return text;
}

std::string Content(xmlNode const* node) {
  // xmlNodeGetContent gives the concatenated text of the node and all its descendants.
  xmlChar* value = xmlNodeGetContent(node);
  std::string text = value != nullptr ? reinterpret_cast<char const*>(value) : "";
  xmlFree(value);
  return text;
}

bool Is(xmlNode const* node, char const* element) {
  // Only element nodes match, so whitespace text and comments between elements are skipped. The
  // name compared is the local name, without any namespace prefix.
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<xmlChar const*>(element)) == 0;
}

// A top-level node of the description by its Name, or null.
xmlNode* FindFeature(xmlNode* root, std::string const& name) {
  // Only direct children of the root are searched, and the first match in document order wins.
  for (xmlNode* node = root->children; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE && Attribute(node, "Name") == name) return node;
  }
  return nullptr;
}

xmlNode* FindChild(xmlNode* parent, char const* element) {
  for (xmlNode* node = parent->children; node != nullptr; node = node->next) {
    if (Is(node, element)) return node;
  }
  return nullptr;
}

// Writes new nodes into the description, each register at the next free address.
class Extender {
 public:
  // The root is not owned and must outlive the Extender.
  explicit Extender(xmlNode* root) : root(root) {}

  bool Has(std::string const& name) const { return FindFeature(root, name) != nullptr; }

  void Command(std::string const& name) {
    if (Has(name)) return;
    // The register is write-only and CommandValue is 1, so executing the command writes 1 to it.
    xmlNode* node = Element(root, "Command", name);
    Text(node, "pValue", Register(name, "IntReg", 4, "WO"));
    Text(node, "CommandValue", "1");
  }
  void Boolean(std::string const& name) {
    if (Has(name)) return;
    xmlNode* node = Element(root, "Boolean", name);
    Text(node, "pValue", Register(name, "IntReg", 4, "RW"));
    Text(node, "OnValue", "1");
    Text(node, "OffValue", "0");
  }
  // A zeroed register reads as the first entry.
  void Enumeration(std::string const& name, std::vector<std::string> const& entries) {
    if (Has(name)) return;
    xmlNode* node = Element(root, "Enumeration", name);
    // Values follow list order, e.g. TriggerOverlap gets Off=0, ReadOut=1, PreviousFrame=2. Their
    // pValue is written after the entries.
    for (std::size_t i = 0; i < entries.size(); ++i) Entry(node, entries[i], static_cast<int64_t>(i));
    Text(node, "pValue", Register(name, "IntReg", 4, "RW"));
  }
  void Float(std::string const& name, double min, double max) {
    if (Has(name)) return;
    xmlNode* node = Element(root, "Float", name);
    // Floats get an 8-byte FloatReg, while the integer-backed features use 4 bytes.
    Text(node, "pValue", Register(name, "FloatReg", 8, "RW"));
    Text(node, "Min", Number(min));
    Text(node, "Max", Number(max));
  }
  // A second name for a feature the emulator has under another name: the same node, renamed.
  void Alias(std::string const& name, std::string const& existing) {
    if (Has(name)) return;
    xmlNode* original = FindFeature(root, existing);
    if (original == nullptr) throw std::runtime_error("the emulator has no feature " + existing);
    // The recursive copy keeps every child, so the alias points at the same pValue and register as
    // the original; only its Name differs, and the copy is appended at the end of the root.
    xmlNode* copy = xmlCopyNode(original, 1);
    xmlSetProp(copy, Name("Name"), Name(name.c_str()));
    xmlAddChild(root, copy);
  }
  // A float view of an integer feature, in the integer's range.
  void FloatOfInteger(std::string const& name, std::string const& integer) {
    if (Has(name)) return;
    xmlNode* source = FindFeature(root, integer);
    if (source == nullptr) throw std::runtime_error("the emulator has no feature " + integer);
    // Bounds are copied as text only when the integer has literal Min and Max children; without
    // them the float is written without that bound.
    xmlNode* min = FindChild(source, "Min");
    xmlNode* max = FindChild(source, "Max");
    xmlNode* node = Element(root, "Float", name);
    Text(node, "pValue", name + "Converter");
    if (min != nullptr) Text(node, "Min", Content(min));
    if (max != nullptr) Text(node, "Max", Content(max));
    // With FormulaTo "FROM" and FormulaFrom "TO", the converter passes values through unchanged in
    // both directions.
    xmlNode* converter = Element(root, "Converter", name + "Converter");
    Text(converter, "FormulaTo", "FROM");
    Text(converter, "FormulaFrom", "TO");
    Text(converter, "pValue", integer);
  }
  // Entries appended to an enumeration of the emulator, numbered after its own.
  void MoreEntries(std::string const& name, std::vector<std::string> const& entries) {
    std::vector<EnumerationEntry> numbered;
    // -1 asks for automatic numbering of each entry.
    for (auto const& entry : entries) numbered.push_back({entry, -1});
    MoreEntries(name, numbered);
  }
  // The same with values of their own (a negative value: the next number).
  void MoreEntries(std::string const& name, std::vector<EnumerationEntry> const& entries) {
    xmlNode* node = FindFeature(root, name);
    if (node == nullptr) throw std::runtime_error("the emulator has no feature " + name);
    // Ends one past the highest existing Value, e.g. existing values 0 and 1 give next = 2, so
    // Line1, Line2 and Line3 become 2, 3 and 4. std::stoll throws on Value text that does not
    // start with a number.
    int64_t next = 0;
    xmlNode* firstOther = nullptr;
    for (xmlNode* child = node->children; child != nullptr; child = child->next) {
      if (Is(child, "EnumEntry")) {
        if (xmlNode* value = FindChild(child, "Value")) next = std::max<int64_t>(next, std::stoll(Content(value)) + 1);
        // Only the first new name is checked; if it is already there, nothing is added, so a
        // repeated call leaves the enumeration unchanged.
        if (!entries.empty() && Attribute(child, "Name") == entries.front().name) return;
      } else if (firstOther == nullptr && child->type == XML_ELEMENT_NODE) {
        firstOther = child;
      }
    }
    for (auto const& entry : entries) {
      // The new node is created unattached, in the enumeration's namespace, and linked in below.
      xmlNode* added = xmlNewNode(node->ns, Name("EnumEntry"));
      xmlSetProp(added, Name("Name"), Name(entry.name.c_str()));
      xmlSetProp(added, Name("NameSpace"), Name("Standard"));
      // An explicit non-negative value is used as it is and does not advance next.
      Text(added, "Value", std::to_string(entry.value >= 0 ? entry.value : next++));
      // Entries come before the enumeration's value node.
      if (firstOther != nullptr) {
        xmlAddPrevSibling(firstOther, added);
      } else {
        xmlAddChild(node, added);
      }
    }
  }

 private:
  static xmlChar const* Name(char const* text) { return reinterpret_cast<xmlChar const*>(text); }
  // Default stream formatting keeps six significant digits, so 10000000.0 is written as "1e+07".
  static std::string Number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
  }
  xmlNode* Element(xmlNode* parent, char const* element, std::string const& name) {
    // xmlNewChild appends the new node as the parent's last child. New features are marked Custom,
    // while entries are marked Standard.
    xmlNode* node = xmlNewChild(parent, parent->ns, Name(element), nullptr);
    xmlSetProp(node, Name("Name"), Name(name.c_str()));
    xmlSetProp(node, Name("NameSpace"), Name("Custom"));
    return node;
  }
  void Text(xmlNode* parent, char const* element, std::string const& content) {
    // xmlNewTextChild escapes special characters in the content.
    xmlNewTextChild(parent, parent->ns, Name(element), Name(content.c_str()));
  }
  void Entry(xmlNode* parent, std::string const& name, int64_t value) {
    xmlNode* entry = xmlNewChild(parent, parent->ns, Name("EnumEntry"), nullptr);
    xmlSetProp(entry, Name("Name"), Name(name.c_str()));
    xmlSetProp(entry, Name("NameSpace"), Name("Standard"));
    Text(entry, "Value", std::to_string(value));
  }
  // A plain big-endian register of its own; returns its name.
  std::string Register(std::string const& feature, char const* element, unsigned length, char const* access) {
    std::string const name = feature + "Register";
    xmlNode* node = Element(root, element, name);
    std::ostringstream address;
    address << "0x" << std::hex << nextAddress;
    // Every register takes 16 bytes of address space whatever its length, e.g. the first at 0x4000
    // and the next at 0x4010.
    nextAddress += 16;
    Text(node, "Address", address.str());
    Text(node, "Length", std::to_string(length));
    Text(node, "AccessMode", access);
    Text(node, "pPort", "Device");
    // Only integer registers carry a Sign element.
    if (std::string(element) == "IntReg") Text(node, "Sign", "Unsigned");
    Text(node, "Endianess", "BigEndian");
    return name;
  }

  xmlNode* root;
  // Each Extender starts counting at the same address, so only one should extend a given document.
  uint32_t nextAddress = FIRST_FREE_ADDRESS;
};

}  // namespace

std::string EmulatorGenicam() {
  // The camera exists only to hand out its XML. The text is copied into the returned string before
  // the camera is released at the end of scope.
  std::unique_ptr<ArvFakeCamera, void (*)(gpointer)> camera(arv_fake_camera_new("GENICAM-PROBE"), g_object_unref);
  if (!camera) throw std::runtime_error("aravis made no camera emulator");
  std::size_t size = 0;
  char const* xml = arv_fake_camera_get_genicam_xml(camera.get(), &size);
  if (xml == nullptr || size == 0) throw std::runtime_error("the camera emulator has no GenICam description");
  return std::string(xml, size);
}

std::string WithDriverFeatures(std::string const& genicam, bool twelveBitMosaics) {
  Document document = Parse(genicam);
  Extender extend(xmlDocGetRootElement(document.get()));
  std::vector<std::string> const autoModes{"Off", "Once", "Continuous"};
  // Alias and FloatOfInteger throw if the emulator lacks ExposureTimeAbs or GainRaw.
  extend.Command("TimestampLatch");
  extend.Enumeration("TriggerOverlap", {"Off", "ReadOut", "PreviousFrame"});
  extend.Boolean("AcquisitionFrameRateEnable");
  extend.Boolean("AcquisitionFrameRateLinkLimitEnable");
  extend.Float("TriggerDelay", 0.0, 10000000.0);
  extend.Enumeration("ExposureAuto", autoModes);
  extend.Enumeration("ExposureAutoLimitAuto", {"Off", "Continuous"});
  extend.Float("ExposureAutoLowerLimit", 0.0, 10000000.0);
  extend.Float("ExposureAutoUpperLimit", 0.0, 10000000.0);
  // The standard name of the exposure, on the emulator's own exposure register.
  extend.Alias("ExposureTime", "ExposureTimeAbs");
  extend.FloatOfInteger("Gain", "GainRaw");
  extend.Enumeration("GainAuto", autoModes);
  extend.Boolean("BalanceWhiteEnable");
  extend.Enumeration("BalanceWhiteAuto", autoModes);
  extend.MoreEntries("TriggerSource", {"Line1", "Line2", "Line3"});
  if (twelveBitMosaics) {
    // Their PFNC codes, which the emulator takes for the payload's size.
    extend.MoreEntries("PixelFormat", std::vector<EnumerationEntry>{{"BayerRG12", ARV_PIXEL_FORMAT_BAYER_RG_12},
                                                                    {"BayerRG12Packed", ARV_PIXEL_FORMAT_BAYER_RG_12_PACKED}});
  }

  xmlChar* text = nullptr;
  int size = 0;
  // xmlDocDumpMemoryEnc allocates the text, which is freed once it has been copied into the
  // result.
  xmlDocDumpMemoryEnc(document.get(), &text, &size, "UTF-8");
  std::string result(reinterpret_cast<char const*>(text), static_cast<std::size_t>(size));
  xmlFree(text);
  return result;
}

std::vector<EnumerationEntry> EnumerationEntries(std::string const& genicam, std::string const& feature) {
  // Each call parses the description again.
  Document document = Parse(genicam);
  xmlNode* node = FindFeature(xmlDocGetRootElement(document.get()), feature);
  if (node == nullptr || !Is(node, "Enumeration")) throw std::runtime_error("no enumeration " + feature);
  std::vector<EnumerationEntry> entries;
  for (xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (!Is(child, "EnumEntry")) continue;
    xmlNode* value = FindChild(child, "Value");
    // An entry without a Value child is reported with the value 0.
    entries.push_back({Attribute(child, "Name"), value != nullptr ? std::stoll(Content(value)) : 0});
  }
  return entries;
}

}  // namespace pelno::test
