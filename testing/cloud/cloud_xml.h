// The loopback cloud's reading and writing of SOAP documents, from its own small code:
// a strict little XML reader that turns a request into an element tree, the value forms
// of the services' element rules (signed decimal 64-bit ids, "true"/"false", base64 with
// or without line feeds), and a writer of answer elements.
//
// Thread safety: every function is pure; an XmlElement is a plain value.
#ifndef ZQE_TESTING_CLOUD_CLOUD_XML_H
#define ZQE_TESTING_CLOUD_CLOUD_XML_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zqe_cloud {

// One element: its name as written (prefix included), the text directly inside it
// (entities decoded, pieces between children joined), and its child elements in order.
struct XmlElement {
    std::string name;
    std::string text;
    std::vector<XmlElement> children;

    // The name without a namespace prefix ("S:Body" -> "Body").
    std::string_view LocalName() const;
    // The first child whose name is exactly `name`; nullptr when there is none.
    const XmlElement* Child(std::string_view name) const;
    // Every child named `name`, in document order.
    std::vector<const XmlElement*> ChildrenNamed(std::string_view name) const;
    // The text of the first child `name`; nullopt when there is no such child.
    std::optional<std::string> ChildText(std::string_view name) const;
};

// Limits that keep hostile input cheap: nesting depth and element count.
constexpr size_t kXmlMaxDepth = 64;
constexpr size_t kXmlMaxElements = 100000;

// Reads one XML document (an optional declaration, comments and processing
// instructions, one root element). Attributes are checked for form and dropped; CDATA
// sections count as text. nullopt for anything that is not well-formed (mismatched
// tags, an unknown entity, bytes after the root) or beyond the limits above.
std::optional<XmlElement> ParseXml(std::string_view document);

// A SOAP request as the services read it: the first element inside the envelope's body.
struct SoapRequest {
    std::string action;       // the SOAPAction header without its double quotes
    XmlElement operation;     // e.g. the "Login" or "GetCloudInfoInput" element
};

// The request element of a SOAP 1.1 envelope ("Envelope" > "Body" > first child, matched
// by local name); nullopt when `document` is no such envelope.
std::optional<SoapRequest> ReadSoapRequest(std::string_view soapAction, std::string_view document);

// Decimal reading of the element rules: leading white space, one sign, digits up to the
// first non-digit; out of range clamps to the signed limits. nullopt without a digit.
std::optional<int64_t> ParseDecimal64(std::string_view text);
// "true" or "false" exactly; nullopt for anything else.
std::optional<bool> ParseBoolText(std::string_view text);
// Standard base64; characters outside the alphabet are skipped, "-" and "_" count as
// "+" and "/", padding is optional.
std::string Base64Decode(std::string_view text);
// Standard base64 with padding, no line feeds.
std::string Base64Encode(std::string_view bytes);

// Builds the content of an answer element: one child element per call, in order.
class XmlOut {
public:
    XmlOut& Text(std::string_view name, std::string_view value);      // escaped
    XmlOut& Int(std::string_view name, int64_t value);                // signed decimal
    XmlOut& Id(std::string_view name, uint64_t value);                // 64-bit id, signed form
    XmlOut& Bool(std::string_view name, bool value);
    XmlOut& Bytes(std::string_view name, std::string_view value);     // base64
    XmlOut& Nested(std::string_view name, const XmlOut& inner);       // <name>inner</name>
    XmlOut& Raw(std::string_view xml);
    const std::string& str() const { return out_; }

private:
    std::string out_;
};

// A SOAP 1.1 envelope whose body holds `element` (with `xmlns` = `ns`) and `content`
// (the envelope and fault texts are those of the scripted SOAP fake).
std::string SoapEnvelope(std::string_view element, std::string_view ns, std::string_view content);

}  // namespace zqe_cloud

#endif
