// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/textclassifier.h"

#include <magic.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/logging.h"
#include "signatures/textmagicdatabase.h"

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
    if (cookie_) openTextTests(flags);
}

void TTextClassifier::openTextTests(int flags)
{
    textDatabase_ = CompiledMagicForText();
    if (textDatabase_.empty()) return;
    textCookie_ = magic_open(flags);
    void* buffers[] = {textDatabase_.data()};
    size_t sizes[] = {textDatabase_.size()};
    if (textCookie_ && magic_load_buffers(textCookie_, buffers, sizes, 1) == 0) return;
    LogFmt(TLogLevel::Warning, "TTextClassifier: the text tests could not be loaded: %s",
           textCookie_ ? magic_error(textCookie_) : "no handle");
    if (textCookie_) magic_close(textCookie_);
    textCookie_ = nullptr;
    textDatabase_.clear();
}

TTextClassifier::~TTextClassifier()
{
    if (cookie_) magic_close(cookie_);
    if (textCookie_) magic_close(textCookie_);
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

namespace {
// Marks anywhere in the text.
constexpr std::string_view anywhereMarks[] = {
    "#include", "#define", "#if", "#pragma", "#undef", " */", "$(", "${", "msgid", "msgstr", "dnl",
    "define(", "divert(", "changequote", "ifelse(", "\\\"", "\\f", "GET \"", "MANIFEST",
};
// Marks that open a line (after blanks): headers of mail and news,
// makefile targets and directives, the access labels of C++.
constexpr std::string_view lineMarks[] = {
    "From ", "From:", "Received:", "Return-Path:", "Message-ID:", "Message-Id:", "Subject:", "Newsgroups:",
    "Path:", "Relay-Version:", "Xref:", "all:", "clean:", "install:", "ifeq", "ifdef", "ifndef", "public:",
    "private:", "protected:",
};
// Keywords that open a line of code: one that prose may open as well counts
// where the line holds the punctuation of code or the text holds braces.
constexpr std::string_view codeWords[] = {
    "struct", "typedef", "static", "extern", "char", "int", "void", "unsigned", "const", "enum", "union",
    "class", "public", "private", "protected", "template", "virtual", "namespace", "using", "import",
    "include", "proc", "PROC", "dcl", "DCL", "declare", "DECLARE", "section", "SECTION", "global", "GLOBAL",
    "mov", "jmp",
};
// Statements of Fortran, which need no punctuation: a short line.
constexpr std::string_view fortranWords[] = {
    "program", "PROGRAM", "subroutine", "SUBROUTINE", "function", "FUNCTION", "module", "MODULE", "integer",
    "INTEGER",
};
constexpr size_t shortStatementWords = 4;

// The tags HTML is told by.
constexpr std::string_view htmlTags[] = {
    "html", "head", "title", "body", "script", "style", "table", "meta", "link", "div", "span", "p", "a", "br",
    "img", "h1", "h2", "h3", "ul", "ol", "li", "pre", "form", "frame", "iframe", "center", "font", "b", "i",
};

bool IsAlphanumeric(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether the line opens with the word, no letter or digit after it.
bool OpensWithWord(std::string_view line, std::string_view word)
{
    return line.substr(0, word.size()) == word && (line.size() == word.size() || !IsAlphanumeric(line[word.size()]));
}

// The line, without its line end, opens with a mark; braces tells whether
// the text holds any.
bool OpensWithMark(std::string_view line, bool braces)
{
    for (const std::string_view mark : lineMarks)
        if (line.substr(0, mark.size()) == mark && (!IsAlphanumeric(mark.back()) || OpensWithWord(line, mark)))
            return true;
    // Declarations of C: the word and a blank or the line's end.
    for (const std::string_view word : {"extern", "union"})
        if (line.substr(0, word.size()) == word &&
            (line.size() == word.size() || line[word.size()] == ' ' || line[word.size()] == '\t'))
            return true;
    const bool punctuated = braces || line.find_first_of(";{}=<>") != std::string_view::npos ||
                            (!line.empty() && (line.back() == ')' || line.back() == '('));
    for (const std::string_view word : codeWords)
        if (punctuated && OpensWithWord(line, word)) return true;
    const auto words = static_cast<size_t>(std::count(line.begin(), line.end(), ' ')) + 1;
    for (const std::string_view word : fortranWords)
        if (words <= shortStatementWords && OpensWithWord(line, word)) return true;
    // A troff request or comment: a dot and a letter or a backslash, or an
    // apostrophe and a backslash (a line that opens with a quoted word is
    // code or prose).
    if (line.size() < 2) return false;
    if (line[0] == '\'') return line[1] == '\\';
    return line[0] == '.' && (line[1] == '\\' || (line[1] >= 'a' && line[1] <= 'z') || (line[1] >= 'A' && line[1] <= 'Z'));
}

// A preprocessor line with blanks after its "#".
bool IsSpacedDirective(std::string_view line)
{
    if (line.size() < 2 || line[0] != '#' || (line[1] != ' ' && line[1] != '\t')) return false;
    line.remove_prefix(std::min(line.find_first_not_of(" \t", 1), line.size()));
    for (const std::string_view directive : {"if", "ifdef", "ifndef", "define", "pragma", "include", "undef"})
        if (OpensWithWord(line, directive)) return true;
    return false;
}

// Whether the text at "at" reads as the word, in capitals or not.
bool HoldsWordAt(std::string_view text, size_t at, std::string_view word)
{
    if (at + word.size() > text.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        char c = text[at + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// A tag at text[at] ("<"), or a document type. An XML declaration, a
// comment or a declaration of an XML schema is no mark: XML, SVG and other
// markup that holds none of these tags is plain text to libmagic too.
bool IsHtmlTag(std::string_view text, size_t at)
{
    size_t from = at + 1;
    if (from < text.size() && text[from] == '!') return HoldsWordAt(text, from + 1, "doctype");
    if (from < text.size() && text[from] == '?') return false;
    if (from < text.size() && text[from] == '/') ++from;
    size_t to = from;
    while (to < text.size() && to - from < 8 && IsAlphanumeric(text[to])) ++to;
    if (to == from || to >= text.size() || (text[to] != '>' && text[to] != ' ' && text[to] != '/' && text[to] != '\n'))
        return false;
    std::string name(text.substr(from, to - from));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::find(std::begin(htmlTags), std::end(htmlTags), name) != std::end(htmlTags);
}
}  // namespace

bool TTextClassifier::mayHaveKind(const uint8_t* data, size_t size) noexcept
{
    if (!data || size == 0) return false;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // libmagic's test of an XML declaration outranks the tests of every kind
    // above: such a text is XML to it whatever tags or code follow.
    for (const std::string_view declaration : {"<?xml version=\"", "<?xml version='"})
        if (text.starts_with(declaration)) return false;
    for (const std::string_view mark : anywhereMarks)
        if (text.find(mark) != std::string_view::npos) return true;
    for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1))
        if (IsHtmlTag(text, at)) return true;
    const bool braces = text.find('{') != std::string_view::npos;
    for (size_t line = 0; line < size;) {
        size_t at = line;
        while (at < size && (text[at] == ' ' || text[at] == '\t')) ++at;
        size_t end = text.find('\n', at);
        std::string_view opened = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (!opened.empty() && opened.back() == '\r') opened.remove_suffix(1);
        if (OpensWithMark(opened, braces) || IsSpacedDirective(opened)) return true;
        if (end == std::string_view::npos) break;
        line = end + 1;
    }
    return false;
}

std::string TTextClassifier::classifyKind(const uint8_t* data, size_t size)
{
    if (!cookie_ || !data || size == 0 || !mayHaveKind(data, size)) return {};
    return askInFull(data, size).kind;
}

TTextClass TTextClassifier::askInFull(const uint8_t* data, size_t size)
{
    ::magic_set* cookie = textCookie_ && HoldsOnlyTextBytes(data, size) ? textCookie_ : cookie_;
    const char* mime = magic_buffer(cookie, data, size);
    return mime ? fromMime(mime) : TTextClass{};
}

TTextClass TTextClassifier::classifyInFull(const uint8_t* data, size_t size)
{
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (const auto known = seen_.find(bytes); known != seen_.end()) return known->second;
    const TTextClass answer = askInFull(data, size);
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
