// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/mimematcher.h"

namespace vestrel {

// The whole text must match, with case counting: "?" takes exactly one character and "*" any run,
// even an empty one.
bool WildcardMatch(std::string_view text, std::string_view pattern) noexcept
{
    // Greedy with one back-track point: the last "*" seen.
    size_t t = 0, p = 0;
    size_t starPattern = std::string_view::npos, starText = 0;
    while (t < text.size()) {
        // A "*" in the pattern is kept out of the literal comparison, or a "*" in the text would
        // use it up as a single character.
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starPattern = p++;
            starText = t;
        } else if (starPattern != std::string_view::npos) {
            // Lets the last "*" take one more character and tries again. For "aab" against "*ab",
            // the first "a" fits, the second fails against "b", and the retry from the second "a"
            // succeeds.
            p = starPattern + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

TWildcard::TWildcard(std::string text) : pattern(std::move(text))
{
    // A lone "!" stays an ordinary pattern, and only the first "!" is dropped: "!!a" negates the
    // pattern "!a".
    if (pattern.size() > 1 && pattern[0] == '!') {
        negated = true;
        pattern.erase(0, 1);
    }
}

bool TWildcard::Match(const std::string& mime) const
{
    return WildcardMatch(mime, pattern) != negated;
}

bool TWildcardAndExpr::Match(const std::string& mime) const
{
    // An empty list would match, but parse puts at least two operands into each list it builds.
    for (const auto& child : children)
        if (!child->Match(mime)) return false;
    return true;
}

bool TWildcardOrExpr::Match(const std::string& mime) const
{
    for (const auto& child : children)
        if (child->Match(mime)) return true;
    return false;
}

namespace {

bool isOperator(char c) noexcept
{
    return c == '|' || c == '&';
}

[[noreturn]] void raise(const std::string& what, std::string_view text)
{
    throw WildcardException(what + std::string(text));
}

// The length of the operand at the start of text: up to the first operator
// outside parentheses.
size_t operandLength(std::string_view text)
{
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(') ++depth;
        if (text[i] == ')') --depth;
        if (depth < 0) raise("Parenthesis mismatch in expression : ", text);
        // Looking one character ahead means an operator at index 0 goes unnoticed, so parse rules
        // that out before each call. In "(a|b)&c" the "|" is at depth 1 and passed over, and the
        // answer is 5.
        if (depth == 0 && i + 1 < text.size() && isOperator(text[i + 1])) return i + 1;
    }
    if (depth > 0) raise("Parenthesis mismatch in expression : ", text);
    return text.size();
}

std::unique_ptr<TWildcardExpr> parse(std::string_view text);

// Each level holds one kind of operator and there is no precedence: "a|b&c" throws, while
// "a|(b&c)" parses.
std::unique_ptr<TWildcardExpr> parse(std::string_view text)
{
    if (text.empty() || isOperator(text[0])) raise("Empty operand in expression : ", text);
    const size_t first = operandLength(text);
    if (first == text.size()) {
        if (text[0] != '(') return std::make_unique<TWildcard>(std::string(text));
        // Assumes the closing parenthesis is the last character. For "(a)(b)" the inner text
        // becomes "a)(b", whose first ")" then raises the mismatch.
        const std::string_view inner = text.substr(1, text.size() - 2);
        if (inner.empty()) raise("Empty operand in expression : ", text);
        return parse(inner);
    }
    const char op = text[first];
    std::unique_ptr<TWildcardListExpr> level;
    if (op == '|')
        level = std::make_unique<TWildcardOrExpr>();
    else
        level = std::make_unique<TWildcardAndExpr>();
    // Kept for the error message, since text is already empty when the expression ends in an
    // operator.
    const std::string_view whole = text;
    level->children.push_back(parse(text.substr(0, first)));
    text.remove_prefix(first);
    while (!text.empty()) {
        // Each round starts on the operator that ended the previous operand.
        if (text[0] != op) raise("Operator |& mismatch in expression : ", text);
        text.remove_prefix(1);
        if (text.empty() || isOperator(text[0])) raise("Empty operand in expression : ", whole);
        const size_t length = operandLength(text);
        level->children.push_back(parse(text.substr(0, length)));
        text.remove_prefix(length);
    }
    return level;
}

}  // namespace

TExprWildcardMimeMatcher::TExprWildcardMimeMatcher(const std::string& text) : TMimeMatcher(text)
{
    // An empty expression leaves root_ null, which Match takes as accepting every type. A
    // malformed one throws out of the constructor, so no matcher exists with half a tree.
    if (!expression.empty()) root_ = parse(expression);
}

bool TExprWildcardMimeMatcher::Match(const std::string& mime) const
{
    return !root_ || root_->Match(mime);
}

}  // namespace vestrel
