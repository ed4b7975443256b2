// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/textclassifier.h"

#include <magic.h>

#include <cstring>

#include "core/logging.h"

namespace vestrel {

namespace {
struct TNamePair {
    std::string_view from;
    std::string_view to;
};
constexpr TNamePair charsets[] = {
    {"us-ascii", "us-ascii"},   {"utf-8", "utf-8"},           {"utf-16le", "utf-16"}, {"utf-16be", "utf-16"},
    {"iso-8859-1", "iso-8859-1"}, {"unknown-8bit", "unknown"}, {"ebcdic", "ebcdic"},
};
constexpr TNamePair kinds[] = {
    {"text/x-c", "text/c"},         {"text/x-c++", "text/c++"},     {"text/x-fortran", "text/fortran"},
    {"text/x-makefile", "text/makefile"}, {"text/x-pl1", "text/pl1"}, {"text/x-asm", "text/asm"},
    {"message/rfc822", "text/mail"}, {"message/news", "text/news"},  {"text/x-java", "text/java"},
    {"text/html", "text/html"},     {"text/x-bcpl", "text/bcpl"},   {"text/x-m4", "text/m4"},
    {"text/x-po", "text/po"},       {"text/troff", "text/troff"},   {"text/x-troff", "text/troff"},
};

std::string_view trim(std::string_view text)
{
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}
}  // namespace

namespace {
// A libmagic handle with its database loaded; nil, logged, when it fails.
::magic_set* openMagic(int flags)
{
    ::magic_set* cookie = magic_open(flags);
    if (cookie && magic_load(cookie, nullptr) != 0) {
        LogFmt(TLogLevel::Error, "TTextClassifier: cannot load the magic database: %s", magic_error(cookie));
        magic_close(cookie);
        return nullptr;
    }
    if (!cookie) Log(TLogLevel::Error, "TTextClassifier: libmagic could not be opened");
    return cookie;
}
}  // namespace

TTextClassifier::TTextClassifier()
{
    // Only the text tests matter: the others cost time and could call
    // text a file of some other kind.
    constexpr int flags = MAGIC_MIME_TYPE | MAGIC_MIME_ENCODING | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_TAR |
                          MAGIC_NO_CHECK_ELF | MAGIC_NO_CHECK_CDF | MAGIC_NO_CHECK_APPTYPE;
    cookie_ = openMagic(flags);
    if (cookie_) charsetCookie_ = openMagic(flags | MAGIC_NO_CHECK_SOFT);
    if (!charsetCookie_ && cookie_) {
        magic_close(cookie_);
        cookie_ = nullptr;
    }
}

TTextClassifier::~TTextClassifier()
{
    if (cookie_) magic_close(cookie_);
    if (charsetCookie_) magic_close(charsetCookie_);
}

TTextClass TTextClassifier::fromMime(std::string_view mime)
{
    TTextClass answer;
    const size_t semicolon = mime.find(';');
    const std::string_view type = trim(mime.substr(0, semicolon));
    std::string_view charset;
    if (semicolon != std::string_view::npos) {
        const std::string_view rest = trim(mime.substr(semicolon + 1));
        if (rest.rfind("charset=", 0) == 0) charset = trim(rest.substr(8));
    }
    for (const TNamePair& pair : charsets)
        if (charset == pair.from) {
            answer.isText = true;
            answer.charset = pair.to;
        }
    if (!answer.isText) return answer;
    for (const TNamePair& pair : kinds)
        if (type == pair.from) answer.kind = pair.to;
    return answer;
}

bool TTextClassifier::cannotBeText(const uint8_t* data, size_t size) noexcept
{
    // A byte-order mark opens UTF-16 and UTF-32 text, which holds zeros.
    if (size >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF))) return false;
    if (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0xFE && data[3] == 0xFF) return false;
    // Without one, a zero byte is no character of any text encoding.
    return std::memchr(data, 0, size) != nullptr;
}

bool TTextClassifier::isPlainAscii(const uint8_t* data, size_t size) noexcept
{
    if (size >= 3 && data[0] == '+' && data[1] == '/' && data[2] == 'v') return false;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t c = data[i];
        if ((c < 0x20 || c > 0x7E) && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
    }
    return size > 0;
}

TTextClass TTextClassifier::classify(const uint8_t* data, size_t size)
{
    // The character set tells whether the bytes are text at all, in
    // microseconds, and libmagic gives the same one with its tests of
    // kinds; only text is worth those tests (a millisecond a buffer).
    if (!cookie_ || !classifyCharset(data, size).isText) return {};
    return classifyInFull(data, size);
}

std::string TTextClassifier::classifyKind(const uint8_t* data, size_t size)
{
    if (!cookie_ || !data || size == 0) return {};
    return classifyInFull(data, size).kind;
}

TTextClass TTextClassifier::classifyInFull(const uint8_t* data, size_t size)
{
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (const auto known = seen_.find(bytes); known != seen_.end()) return known->second;
    const char* mime = magic_buffer(cookie_, data, size);
    const TTextClass answer = mime ? fromMime(mime) : TTextClass{};
    if (seenBytes_ + size > seenLimit) {
        seen_.clear();
        seenBytes_ = 0;
    }
    seenBytes_ += size;
    seen_.emplace(std::move(bytes), answer);
    return answer;
}

TTextClass TTextClassifier::classifyCharset(const uint8_t* data, size_t size)
{
    if (!charsetCookie_ || !data || size == 0 || cannotBeText(data, size)) return {};
    if (isPlainAscii(data, size)) return TTextClass{true, "us-ascii", {}};
    const char* mime = magic_buffer(charsetCookie_, data, size);
    TTextClass answer = mime ? fromMime(mime) : TTextClass{};
    answer.kind.clear();
    return answer;
}

}  // namespace vestrel
