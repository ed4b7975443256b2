// SPDX-License-Identifier: GPL-3.0-or-later
// MIME filter expressions: case-sensitive wildcard patterns ("image/*")
// joined by "|" (or) or "&" (and), one kind of operator per level, grouped by
// parentheses and negated by a leading "!". Blanks belong to the patterns.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/baseobject.h"

namespace vestrel {

VESTREL_EXCEPTION(WildcardException, Exception);

// The whole text against the pattern: "*" any run of characters, "?" one
// character, everything else itself.
bool WildcardMatch(std::string_view text, std::string_view pattern) noexcept;

class TWildcardExpr : public TBaseObject {
    VESTREL_CLASS(TWildcardExpr)
public:
    virtual bool Match(const std::string& mime) const = 0;
};

class TWildcard final : public TWildcardExpr {
    VESTREL_FINAL_CLASS(TWildcard)
public:
    // A leading "!" of a longer pattern negates it; a lone "!" is a pattern.
    explicit TWildcard(std::string pattern);
    bool Match(const std::string& mime) const override;

    std::string pattern;
    bool negated = false;
};

class TWildcardListExpr : public TWildcardExpr {
    VESTREL_CLASS(TWildcardListExpr)
public:
    TWildcardListExpr() { children.reserve(16); }
    std::vector<std::unique_ptr<TWildcardExpr>> children;
};

class TWildcardAndExpr final : public TWildcardListExpr {
    VESTREL_FINAL_CLASS(TWildcardAndExpr)
public:
    bool Match(const std::string& mime) const override;
};

class TWildcardOrExpr final : public TWildcardListExpr {
    VESTREL_FINAL_CLASS(TWildcardOrExpr)
public:
    bool Match(const std::string& mime) const override;
};

class TMimeMatcher : public TBaseObject {
    VESTREL_CLASS(TMimeMatcher)
public:
    explicit TMimeMatcher(std::string expression) : expression(std::move(expression)) {}
    virtual bool Match(const std::string& mime) const = 0;

    const std::string expression;
};

class TExprWildcardMimeMatcher final : public TMimeMatcher {
    VESTREL_FINAL_CLASS(TExprWildcardMimeMatcher)
public:
    // Raises WildcardException for a malformed expression.
    explicit TExprWildcardMimeMatcher(const std::string& expression);
    // True for the empty expression.
    bool Match(const std::string& mime) const override;

private:
    std::unique_ptr<TWildcardExpr> root_;
};

}  // namespace vestrel
