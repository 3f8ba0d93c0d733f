// The XML-to-message reader: the walk over the reader's events (depth counting, the
// message and depth stacks, handler dispatch by type name), the value parsers and the
// base64 helpers that the bindings use.
#include "vplex_proto_xml_parse_state.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cctype>

#include "vpl_base64.h"

namespace {

// Depth decides what a tag means. Say the outer tag opens at depth 1, so depthStack is [1]: a tag
// at depth 2 is a field and goes to the open handler. If that handler pushes a submessage,
// depthStack becomes [1, 2] and tags at depth 3 are the fields of the submessage.
void OnOpenTag(const char* tag, const char** /*attrNames*/, const char** /*attrValues*/, void* ctx) {
    auto* s = static_cast<ProtoXmlParseStateImpl*>(ctx);
    // messageStack is empty when no message was given or once the outer element has closed. From
    // then on, as after an error, tags are not even counted.
    if (!s->errorText.empty() || s->messageStack.empty()) return;
    ++s->curDepth;
    // Text that came before a child tag is dropped, so a close handler finds just the text since
    // the last tag.
    s->elementText.clear();
    if (s->depthStack.empty()) {
        // The constructor has already put the root on messageStack, so only its depth is added
        // here; from now on the two stacks have equal length. The outer tag may sit at any depth
        // of the document.
        if (s->outerTag == tag) s->depthStack.push_back(s->curDepth);
        return;
    }
    if (s->curDepth != s->depthStack.back() + 1) return;  // inside a field's element
    ProtoXmlHandler handler = s->currentOpenHandler();
    if (handler == nullptr) {
        s->setError("No open handler registered for type " + s->currentType()->full_name() +
                    "; did you use the correct ProtoXmlParseState subclass?");
        return;
    }
    handler(tag, s);
}

// Takes back the depth step of OnOpenTag, then compares. With depthStack [1, 2], closing the
// submessage brings curDepth to 1, below 2, so both stacks are popped and no close handler runs.
// With [1], closing a plain field also gives 1, which equals the top, and the close handler runs.
// Closing something deeper inside a field matches neither case.
void OnCloseTag(const char* tag, void* ctx) {
    auto* s = static_cast<ProtoXmlParseStateImpl*>(ctx);
    if (s->errorText.empty() && !s->messageStack.empty()) {
        --s->curDepth;
        if (!s->depthStack.empty()) {
            if (s->curDepth < s->depthStack.back()) {
                s->messageStack.pop_back();
                s->depthStack.pop_back();
            } else if (s->curDepth == s->depthStack.back()) {
                ProtoXmlHandler handler = s->currentCloseHandler();
                if (handler == nullptr)
                    s->setError("No close handler registered for type " + s->currentType()->full_name() +
                                "; this should not happen!");
                else
                    handler(tag, s);
            }
        }
    }
    // Must follow the close handler, which can still use the text; clearing it here keeps it out
    // of the next field.
    s->elementText.clear();
}

void OnText(const char* text, void* ctx) {
    auto* s = static_cast<ProtoXmlParseStateImpl*>(ctx);
    // Text is read only between tags of a message being filled; elsewhere keeping it
    // would only cost memory.
    if (!s->errorText.empty() || s->depthStack.empty() || s->messageStack.empty()) return;
    // Appending joins a text that arrives in several calls.
    s->elementText += text;
}

// With a null state nothing is reported, and the value parsers just return their fallback of 0 or
// false.
void SetError(ProtoXmlParseStateImpl* state, const char* prefix, const std::string& text) {
    if (state != nullptr) state->setError(prefix + text);
}

// Reads the decimal number at the start of `text` into a magnitude and sign. False when
// there is no digit, or the magnitude exceeds `maxMagnitude`.
bool ReadDecimal(const std::string& text, uint64_t maxMagnitude, bool* negative, uint64_t* magnitude) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    *negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) *negative = (text[i++] == '-');
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        uint64_t d = static_cast<uint64_t>(text[i] - '0');
        // Tested before the multiplication, so value cannot wrap. With a limit of 2147483648 and
        // value 214748364, digit 8 gives (limit - 8) / 10 = 214748364 and passes; digit 9 gives
        // 214748363 and fails. The limit must be at least 9, or the subtraction itself would wrap.
        if (value > (maxMagnitude - d) / 10) return false;
        value = value * 10 + d;
    }
    *magnitude = value;
    // Reading stops at the first character that is not a digit, and the rest is ignored: "12abc"
    // gives 12, while "" and "-" fail.
    return digits > 0;
}

// A number in [-negLimit, posLimit] as its 64-bit two's-complement pattern.
bool ParseRange(const std::string& text, uint64_t negLimit, uint64_t posLimit, uint64_t* bits) {
    bool negative = false;
    uint64_t magnitude = 0;
    // ReadDecimal takes one limit, so it gets the larger, and the next check applies the one that
    // fits the sign. For int32, 2147483648 passes here but is then refused unless it has a minus
    // sign.
    if (!ReadDecimal(text, posLimit > negLimit ? posLimit : negLimit, &negative, &magnitude)) return false;
    if (negative ? magnitude > negLimit : magnitude > posLimit) return false;
    *bits = negative ? (~magnitude + 1) : magnitude;
    return true;
}

constexpr uint64_t kInt32Min = 1ull << 31;  // magnitudes of the negative limits
constexpr uint64_t kInt64Min = 1ull << 63;

}  // namespace

// The reader is given the address of this object and of its buffer, so the object must not move
// while the reader is in use; ProtoXmlParseState holds it by unique_ptr. A null message leaves
// messageStack empty, which makes the callbacks ignore the document.
ProtoXmlParseStateImpl::ProtoXmlParseStateImpl(const char* tag, google::protobuf::Message* message)
    : outerTag(tag != nullptr ? tag : "") {
    if (message != nullptr) messageStack.push_back(message);
    VPLXmlReader_Init(&reader, buffer, sizeof(buffer), OnOpenTag, OnCloseTag, OnText, this);
}

// Keeps the first error and drops later ones. A non-empty errorText is itself the flag that stops
// the callbacks, so an empty text has to be replaced.
void ProtoXmlParseStateImpl::setError(const std::string& text) {
    if (errorText.empty()) errorText = text.empty() ? std::string("(error)") : text;
}

// Call this from an open handler, while curDepth is still the depth of the element that stands for
// the submessage; OnCloseTag pops both entries when that element ends. The stack holds a plain
// pointer, so the message must outlive its entry.
void ProtoXmlParseStateImpl::push(google::protobuf::Message* message) {
    messageStack.push_back(message);
    depthStack.push_back(curDepth);
}

// Builds the entry of a type on first use. refreshCurrent keeps a pointer to the result, so types_
// must be a map that does not move its entries as it grows.
ProtoXmlParseStateImpl::TypeInfo& ProtoXmlParseStateImpl::typeInfo(const google::protobuf::Descriptor* type) {
    auto [it, added] = types_.try_emplace(type);
    TypeInfo& info = it->second;
    if (added) {
        // The handler maps are filled before the document is fed; their entries for a
        // type are read once, when the first element of that type comes.
        auto open = openHandlers.find(type->full_name());
        auto close = closeHandlers.find(type->full_name());
        // A missing handler is stored as null, which the callbacks turn into an error.
        info.open = open != openHandlers.end() ? open->second : nullptr;
        info.close = close != closeHandlers.end() ? close->second : nullptr;
        info.fields.reserve(static_cast<size_t>(type->field_count()));
        for (int i = 0; i < type->field_count(); ++i) {
            const google::protobuf::FieldDescriptor* field = type->field(i);
            info.fields.emplace(field->name(), field);
        }
    }
    return info;
}

// REQUIRES: messageStack not empty. The cached values change together, when another message comes
// to the top, so further tags of the same message cost one pointer comparison.
void ProtoXmlParseStateImpl::refreshCurrent() {
    google::protobuf::Message* message = messageStack.back();
    if (message == cachedMessage_) return;
    cachedMessage_ = message;
    cachedType_ = message->GetDescriptor();
    cachedReflection_ = message->GetReflection();
    cachedInfo_ = &typeInfo(cachedType_);
}

const google::protobuf::Descriptor* ProtoXmlParseStateImpl::currentType() {
    refreshCurrent();
    return cachedType_;
}

const google::protobuf::Reflection* ProtoXmlParseStateImpl::currentReflection() {
    refreshCurrent();
    return cachedReflection_;
}

ProtoXmlHandler ProtoXmlParseStateImpl::currentOpenHandler() {
    refreshCurrent();
    return cachedInfo_->open;
}

ProtoXmlHandler ProtoXmlParseStateImpl::currentCloseHandler() {
    refreshCurrent();
    return cachedInfo_->close;
}

// Uses the cached entry when `type` is the current type and goes through typeInfo otherwise.
// Returns null for a tag that names no field; `tag` itself must not be null.
const google::protobuf::FieldDescriptor* ProtoXmlParseStateImpl::findField(const google::protobuf::Descriptor* type,
                                                                        const char* tag) {
    const FieldIndex& fields = (type == cachedType_ && cachedInfo_ != nullptr) ? cachedInfo_->fields : typeInfo(type).fields;
    auto it = fields.find(std::string_view(tag));
    return it != fields.end() ? it->second : nullptr;
}

ProtoXmlParseState::ProtoXmlParseState(const char* outerTag, google::protobuf::Message* message)
    : impl_(std::make_unique<ProtoXmlParseStateImpl>(outerTag, message)) {}

ProtoXmlParseState::~ProtoXmlParseState() = default;

VPLXmlReader* ProtoXmlParseState::getReader() { return &impl_->reader; }

bool ProtoXmlParseState::hasErrors() const { return !impl_->errorText.empty(); }

const std::string& ProtoXmlParseState::errorDetail() const { return impl_->errorText; }

// The match is exact, so "1" or " true" is an error. Errors also return false; only the state
// tells them from a real "false".
bool ProtoXml_ParseBool(const std::string& text, ProtoXmlParseStateImpl* state) {
    if (text == "true") return true;
    if (text != "false") SetError(state, "Invalid boolean value: ", text);
    return false;
}

int32_t ProtoXml_ParseInt32(const std::string& text, ProtoXmlParseStateImpl* state) {
    uint64_t bits = 0;
    if (!ParseRange(text, kInt32Min, INT32_MAX, &bits)) {
        SetError(state, "Invalid int32 value: ", text);
        return 0;
    }
    // For "-5" the pattern is 2^64 - 5; its low 32 bits, 0xFFFFFFFB, read as signed give -5 again.
    return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

int64_t ProtoXml_ParseInt64(const std::string& text, ProtoXmlParseStateImpl* state) {
    uint64_t bits = 0;
    if (!ParseRange(text, kInt64Min, INT64_MAX, &bits)) {
        SetError(state, "Invalid int64 value: ", text);
        return 0;
    }
    return static_cast<int64_t>(bits);
}

// Negative input is accepted down to -2147483648 and wraps: "-1" gives 4294967295.
uint32_t ProtoXml_ParseUInt32(const std::string& text, ProtoXmlParseStateImpl* state) {
    uint64_t bits = 0;
    if (!ParseRange(text, kInt32Min, UINT32_MAX, &bits)) {
        SetError(state, "Invalid int32 value: ", text);
        return 0;
    }
    return static_cast<uint32_t>(bits);
}

// Negative input wraps here too, down to -2^63: "-1" gives 18446744073709551615.
uint64_t ProtoXml_ParseUInt64(const std::string& text, ProtoXmlParseStateImpl* state) {
    uint64_t bits = 0;
    if (!ParseRange(text, kInt64Min, UINT64_MAX, &bits)) {
        SetError(state, "Invalid int64 value: ", text);
        return 0;
    }
    return bits;
}

std::string ProtoXml_DecodeBytes(const std::string& text) {
    // Three bytes for four characters, plus three for a remainder: 6 characters give 6 / 4 * 3 + 3
    // = 6 bytes. len carries this capacity in and is read as the decoded length afterwards.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = out.size();
    VPL_DecodeBase64(text.data(), text.size(), out.data(), &len);
    out.resize(len < out.size() ? len : out.size());
    return out;
}

void ProtoXml_EncodeBytes(std::string* out, const std::string& bytes) {
    size_t len = VPL_Base64EncodedSize(bytes.size(), true);
    std::string encoded(len, '\0');
    VPL_EncodeBase64(bytes.data(), bytes.size(), encoded.data(), &len, true, false);
    encoded.resize(len > 0 ? len - 1 : 0);  // without the ending NUL
    *out = std::move(encoded);
}
