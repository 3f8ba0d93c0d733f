// Parses the input partially as a stored user record and as an event, prints both
// masked and checks that the log text holds no raw control or invalid bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ccd_types.pb.h"
#include "ccdi_rpc.pb.h"
#include "protobuf_log.h"

namespace {

bool IsPlainUtf8Text(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
      ++i;
      continue;
    }
    const size_t extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
    if (extra == 0 || i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

template <typename T>
void PrintOne(const uint8_t* data, size_t size) {
  T message;
  if (!message.ParsePartialFromArray(data, static_cast<int>(size))) return;
  if (!IsPlainUtf8Text(ProtoToMaskedString(message))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrintOne<ccd::CachedUserData>(data, size);
  PrintOne<ccd::CcdiEvent>(data, size);
  return 0;
}
