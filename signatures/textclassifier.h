// SPDX-License-Identifier: GPL-3.0-or-later
// Classifies a buffer as text, with its character set and kind, through
// libmagic. The names are the signature scan's: "us-ascii", "utf-8",
// "utf-16", "iso-8859-1", "unknown" (other 8-bit text) and "ebcdic", and
// "text/c", "text/makefile", "text/html" ... for the kinds of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

// libmagic's handle.
struct magic_set;

namespace vestrel {

struct TTextClass {
    bool isText = false;
    std::string charset;
    // Empty for text of no particular kind.
    std::string kind;
};

class TTextClassifier {
public:
    TTextClassifier();
    ~TTextClassifier();
    TTextClassifier(const TTextClassifier&) = delete;
    TTextClassifier& operator=(const TTextClassifier&) = delete;

    // False when libmagic or its database could not be loaded; every
    // buffer is then "not text".
    bool ready() const noexcept { return cookie_ != nullptr; }
    TTextClass classify(const uint8_t* data, size_t size);
    // The kind of bytes already known to be text ("text/c"), empty for text
    // of no particular kind or when libmagic does not call them text.
    // libmagic is asked only when the bytes bear a mark of a kind, and its
    // answer is not kept: the scan asks through TTextKindPool, which keeps
    // the answers of all its threads.
    std::string classifyKind(const uint8_t* data, size_t size);
    // Whether text bears a mark of one of the kinds above: a line that
    // opens, after blanks, as code, a makefile, assembler, troff or a
    // message header does, or a C preprocessor line, a comment's end, an
    // HTML tag or document type, or a macro call. Text without one is of
    // no kind to libmagic either, and its tests of kinds, a millisecond a
    // text, are left out. A text that opens with an XML declaration has
    // none, whatever follows. Marks that texts of no kind bear as often (an
    // XML declaration further on, a Perl package line, a comment line of
    // C++, a tab-indented line that opens with no code word, a line that
    // opens with a quoted word) are none: a text that matches no kind runs
    // all of libmagic's tests, its dearest answer.
    static bool mayHaveKind(const uint8_t* data, size_t size) noexcept;
    // Whether the bytes are text and in which character set, without the
    // kind: libmagic's tests of kinds take a millisecond a buffer, the
    // character set alone a few microseconds, and plain printable ASCII
    // none at all. Its charset is the one classify gives where the bytes
    // match no kind.
    TTextClass classifyCharset(const uint8_t* data, size_t size);
    // The cheap test that answers before libmagic is asked: true for bytes
    // that no encoding takes for text (a zero byte, without a byte-order
    // mark of UTF-16 or UTF-32).
    static bool cannotBeText(const uint8_t* data, size_t size) noexcept;
    // True for bytes that every text test takes for ASCII: tabs, line
    // ends, form feeds and printable characters only (and no opening that
    // libmagic reads as UTF-7).
    static bool isPlainAscii(const uint8_t* data, size_t size) noexcept;

    // libmagic's answer ("text/x-c; charset=us-ascii") in the scan's names.
    static TTextClass fromMime(std::string_view mime);

private:
    void openTextTests(int flags);
    // libmagic with its tests of kinds, its answers kept.
    TTextClass classifyInFull(const uint8_t* data, size_t size);
    // The same, not kept.
    TTextClass askInFull(const uint8_t* data, size_t size);

    // libmagic's answers by the bytes asked: one block often comes again
    // (copies of one file, one header in many trees), and its tests of
    // kinds cost a millisecond. Emptied when it holds seenLimit bytes.
    static constexpr size_t seenLimit = 8 << 20;
    std::unordered_map<std::string, TTextClass> seen_;
    size_t seenBytes_ = 0;

    ::magic_set* cookie_ = nullptr;
    // The same tests without the binary ones no text can match
    // (textmagicdatabase.h), for bytes without zeros or control bytes; nil
    // where that database cannot be made. Its database is libmagic's to
    // read as long as it is open.
    ::magic_set* textCookie_ = nullptr;
    std::string textDatabase_;
    // Without the tests of kinds: the character set alone.
    ::magic_set* charsetCookie_ = nullptr;
};

}  // namespace vestrel
