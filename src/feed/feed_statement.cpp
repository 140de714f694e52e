#include "feed/feed_statement.h"

namespace webmoat {
namespace {

constexpr std::string_view kFirstLine = "webmoat-statement 1";
constexpr std::uint64_t kSequenceMax = 9223372036854775807ull;

// The value of a base64 character, or -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: one spelling per digest
}

// The next line of `rest` without its LF, which must be there; false when there is none.
bool take_line(std::string_view& rest, std::string_view& line) {
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) return false;
  line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return true;
}

// `line` is `name` + " " + value: the value, or false.
bool take_value(std::string_view line, std::string_view name, std::string_view& value) {
  // The length test comes first, so that indexing the separator stays in range. "version " passes
  // with an empty value, which the value's own parser must judge.
  if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ' ') return false;
  value = line.substr(name.size() + 1);
  return true;
}

bool parse_sequence(std::string_view text, std::uint64_t& sequence) {
  // Refusing a leading '0' rules out zero itself as well as padded numbers.
  if (text.empty() || text.size() > 19 || text[0] == '0') return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');  // 19 digits fit in 64 bits
  }
  // Compared after the loop, since 19 digits can exceed the limit: 9999999999999999999 fits in the
  // variable but is refused here.
  if (value > kSequenceMax) return false;
  sequence = value;
  return true;
}

bool parse_digest(std::string_view text, std::array<std::uint8_t, 32>& digest) {
  if (text.size() != digest.size() * 2) return false;
  // A bad digit midway leaves `digest` partly written; parse_lines passes a field of its local
  // statement, which is then dropped.
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = hex_value(text[2 * i]), low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    digest[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

// UTF-8 to UTF-16, refusing what is not UTF-8 (overlong forms, surrogates, values past
// U+10FFFF, cut sequences) and every control character.
bool decode_version(std::string_view text, std::wstring& version) {
  std::wstring out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The number of continuation bytes the lead byte calls for. 4 marks a byte that cannot lead: a
    // stray continuation byte, 0xC0 or 0xC1 (always overlong), or anything above 0xF4.
    const std::size_t extra = lead < 0x80 ? 0 : lead >= 0xC2 && lead <= 0xDF ? 1
                              : lead >= 0xE0 && lead <= 0xEF               ? 2
                              : lead >= 0xF0 && lead <= 0xF4               ? 3
                                                                           : 4;
    if (extra == 4 || text.size() - i <= extra) return false;
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07. E2 82 AC gives 2, then 0x82,
    // then 0x20AC.
    std::uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    // The lead byte alone does not exclude every overlong form: E0 80 80 passes the tests above
    // and is caught by this minimum.
    const std::uint32_t least = extra == 0 ? 0 : extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    if (code < 0x20 || (code >= 0x7F && code < 0xA0)) return false;
    // Needs a surrogate pair: U+1F600 leaves 0xF600, which becomes D83D DE00.
    if (code >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(code);
    }
    i += extra + 1;
  }
  if (out.empty()) return false;
  version = std::move(out);
  return true;
}

Status refuse(std::wstring_view why) { return Status(WEBMOAT_ERROR_DATA, why); }

Status parse_lines(std::string text, FeedStatement& statement) {
  FeedStatement parsed;
  std::string_view rest = text, line, value;
  if (!take_line(rest, line) || line != kFirstLine) return refuse(L"first line is not \"webmoat-statement 1\"");
  if (!take_line(rest, line) || !take_value(line, "version", value)) return refuse(L"no version line");
  if (!decode_version(value, parsed.version))
    return refuse(L"version is empty, not UTF-8 or holds a control character");
  if (!take_line(rest, line) || !take_value(line, "sequence", value)) return refuse(L"no sequence line");
  if (!parse_sequence(value, parsed.sequence)) return refuse(L"sequence is not a decimal from 1 to 2^63-1");
  if (!take_line(rest, line) || !take_value(line, "sha256", value)) return refuse(L"no sha256 line");
  if (!parse_digest(value, parsed.sha256)) return refuse(L"sha256 is not 64 lowercase hex digits");
  parsed.signed_length = text.size() - rest.size();
  if (!rest.empty()) {
    std::string signature;
    if (!take_line(rest, line) || !take_value(line, "signature", value))
      return refuse(L"a fifth line that is no signature line");
    if (decode_base64(value, signature) != WEBMOAT_OK) return refuse(L"signature is not base64");
    if (signature.size() != parsed.signature.size()) return refuse(L"signature is not 64 bytes");
    for (std::size_t i = 0; i < signature.size(); ++i) parsed.signature[i] = static_cast<std::uint8_t>(signature[i]);
    parsed.is_signed = true;
    if (!rest.empty()) return refuse(L"text after the signature line");
  }
  parsed.text = std::move(text);
  statement = std::move(parsed);
  return Status::ok();
}

}  // namespace

Result decode_base64(std::string_view text, std::string& bytes) {
  if (text.size() % 4 != 0) return WEBMOAT_ERROR_DATA;
  std::size_t padding = 0;
  // A non-empty text has at least four characters here, so looking at the second to last is in
  // range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int value = base64_value(text[i]);
    if (value < 0) return WEBMOAT_ERROR_DATA;  // '=' inside, a blank, a line break, '-' or '_'
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    if (i % 4 == 3) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
    }
  }
  // Two characters hold 12 bits: one byte and four spare bits. "TQ==" gives 1232, whose upper
  // eight bits are 77, 'M'; "TR==" sets a spare bit and is refused.
  if (padding == 2) {
    if (bits & 0x0F) return WEBMOAT_ERROR_DATA;
    out += static_cast<char>(bits >> 4);
  } else if (padding == 1) {
    if (bits & 0x03) return WEBMOAT_ERROR_DATA;
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  }
  bytes = std::move(out);
  return WEBMOAT_OK;
}

Status parse_feed_statement(std::wstring_view header, FeedStatement& statement) {
  if (header.size() > kStatementHeaderLimit) return refuse(L"header longer than 4096 characters");
  std::string narrow;
  narrow.reserve(header.size());
  for (const wchar_t c : header) {
    if (c > 0x7F) return refuse(L"header is not base64");
    narrow += static_cast<char>(c);
  }
  std::string text;
  if (decode_base64(narrow, text) != WEBMOAT_OK) return refuse(L"header is not base64");
  if (text.find('\r') != std::string::npos) return refuse(L"statement holds a CR");
  return parse_lines(std::move(text), statement);
}

}  // namespace webmoat
