/*
 * Rebuilds caller-written search and sort texts as SQL fragments, moving each literal into a
 * parameter list. The Lexer hands out one token at a time; the Parser holds a single token of
 * lookahead in cur_ and appends to sql_ and params_ while it descends, with no syntax tree in
 * between. Each rule method expects cur_ to hold its first token and, on success, leaves cur_ on
 * the token after its own text. The two functions at the end run one Parser per call and hand over
 * its results only when the whole text was accepted.
 */
#include "McaQueryGrammar.hpp"

#include <charconv>
#include <optional>

#include "ccd_error.h"

namespace {

enum class Tok {
    End,
    Ident,    // a name: keyword or column
    Text,     // a quoted text literal (value unescaped)
    Integer,  // a decimal integer literal
    LParen,
    RParen,
    Comma,
    Op,  // a comparison operator symbol
};

struct Token {
    Tok kind = Tok::End;
    std::string text;  // identifier as written, operator symbol, or unescaped text
    int64_t integer = 0;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) { return isIdentStart(c) || isDigit(c); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // The next token, or nullopt with `why` set for a character outside the grammar.
    std::optional<Token> next(std::string& why) {
        while (pos_ < text_.size() && isBlank(text_[pos_])) pos_++;
        Token t;
        // A default Token has kind End and pos_ stays put here, so asking again past the end keeps
        // giving End.
        if (pos_ >= text_.size()) return t;
        const char c = text_[pos_];
        if (c == '(' || c == ')' || c == ',') {
            t.kind = c == '(' ? Tok::LParen : c == ')' ? Tok::RParen : Tok::Comma;
            pos_++;
            return t;
        }
        if (isIdentStart(c)) {
            const size_t start = pos_;
            while (pos_ < text_.size() && isIdentChar(text_[pos_])) pos_++;
            t.kind = Tok::Ident;
            t.text = std::string(text_.substr(start, pos_ - start));
            return t;
        }
        // A minus belongs to the number only when a digit follows directly: "-5" is one token, "-
        // 5" is an unexpected character. Passing the sign to from_chars with the digits lets
        // -9223372036854775808 through, while 9223372036854775808 is out of range.
        if (isDigit(c) || (c == '-' && pos_ + 1 < text_.size() && isDigit(text_[pos_ + 1]))) {
            const size_t start = pos_;
            pos_++;
            while (pos_ < text_.size() && isDigit(text_[pos_])) pos_++;
            const char* first = text_.data() + start;
            const char* last = text_.data() + pos_;
            auto [ptr, ec] = std::from_chars(first, last, t.integer);
            if (ec != std::errc() || ptr != last) {
                why = "integer out of range";
                return std::nullopt;
            }
            t.kind = Tok::Integer;
            return t;
        }
        if (c == '\'') {
            pos_++;
            while (true) {
                if (pos_ >= text_.size()) {
                    why = "unbalanced quote";
                    return std::nullopt;
                }
                // Looks one character ahead to tell a closing quote from a doubled one: 'it''s'
                // gives it's, and a bare '' gives an empty text.
                if (text_[pos_] == '\'') {
                    if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
                        t.text += '\'';
                        pos_ += 2;
                        continue;
                    }
                    pos_++;
                    break;
                }
                t.text += text_[pos_++];
            }
            t.kind = Tok::Text;
            return t;
        }
        // Two-character operators come first because the first match wins: with "<" ahead of "<=",
        // the text "<= 5" would split into "<" and "=" and fail for lack of a literal.
        static constexpr std::string_view kOps[] = {"==", "!=", "<>", "<=", ">=", "=", "<", ">"};
        for (std::string_view op : kOps) {
            if (text_.substr(pos_, op.size()) == op) {
                pos_ += op.size();
                t.kind = Tok::Op;
                t.text = std::string(op);
                return t;
            }
        }
        why = "unexpected character";
        return std::nullopt;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

// These words cannot serve as column names, even if the column list holds one.
bool isKeyword(std::string_view word) {
    static constexpr std::string_view kKeywords[] = {"and", "or", "not", "like", "is", "null", "asc", "desc"};
    for (std::string_view k : kKeywords) {
        if (equalsNoCase(word, k)) return true;
    }
    return false;
}

// Recursive descent over the grammar. The parser and its Lexer hold views of the text, the column
// list and the prefix, so all three must outlive it. It is good for one text, because sql_,
// params_ and comparisons_ are not reset between parses.
class Parser {
public:
    Parser(std::string_view text, std::span<const std::string_view> columns, std::string_view prefix)
        : lexer_(text), columns_(columns), prefix_(prefix) {}

    bool parseSearch() {
        if (!advance()) return false;
        if (!expression(0)) return false;
        return expectEnd();
    }

    bool parseSort() {
        if (!advance()) return false;
        int items = 0;
        while (true) {
            if (++items > MCA_QUERY_MAX_SORT_COLUMNS) return fail("too many sort columns");
            if (!column()) return false;
            if (isWord("asc") || isWord("desc")) {
                sql_ += isWord("asc") ? " ASC" : " DESC";
                if (!advance()) return false;
            }
            // After a comma column() must find another name, so a trailing comma as in "a," is
            // refused.
            if (cur_.kind != Tok::Comma) break;
            sql_ += ", ";
            if (!advance()) return false;
        }
        return expectEnd();
    }

    std::string sql_;
    std::vector<McaQueryValue> params_;
    std::string why_;

private:
    bool advance() {
        // On a lexer error why_ already holds the reason and cur_ keeps the old token.
        std::optional<Token> t = lexer_.next(why_);
        if (!t) return false;
        cur_ = std::move(*t);
        return true;
    }

    bool fail(const char* why) {
        why_ = why;
        return false;
    }

    bool isWord(std::string_view word) const { return cur_.kind == Tok::Ident && equalsNoCase(cur_.text, word); }

    bool expectEnd() { return cur_.kind == Tok::End || fail("unexpected text after the end"); }

    // expression := term (OR term)*
    bool expression(int depth) {
        // AND binds tighter than OR because each side of an OR is a whole term. SQL ranks them the
        // same way, so the rebuilt text needs no added parentheses. Depth passes through
        // unchanged, as chained terms loop rather than recurse.
        if (!term(depth)) return false;
        while (isWord("or")) {
            sql_ += " OR ";
            if (!advance() || !term(depth)) return false;
        }
        return true;
    }

    // term := unary (AND unary)*
    bool term(int depth) {
        if (!unary(depth)) return false;
        while (isWord("and")) {
            sql_ += " AND ";
            if (!advance() || !unary(depth)) return false;
        }
        return true;
    }

    // unary := NOT unary | '(' expression ')' | comparison
    bool unary(int depth) {
        // Every recursion passes through this method, by NOT or by a parenthesis, so this one
        // check bounds the stack however long the text is.
        if (depth >= MCA_QUERY_MAX_NESTING) return fail("nested too deep");
        if (isWord("not")) {
            sql_ += "NOT ";
            return advance() && unary(depth + 1);
        }
        if (cur_.kind == Tok::LParen) {
            sql_ += "(";
            if (!advance() || !expression(depth + 1)) return false;
            if (cur_.kind != Tok::RParen) return fail("missing closing parenthesis");
            sql_ += ")";
            return advance();
        }
        return comparison();
    }

    // comparison := column (op literal | LIKE literal | IS [NOT] NULL)
    bool comparison() {
        // The counter is a member, unlike depth, so it adds up across all parentheses of the text.
        if (++comparisons_ > MCA_QUERY_MAX_COMPARISONS) return fail("too many comparisons");
        if (!column()) return false;
        if (isWord("is")) {
            if (!advance()) return false;
            bool negated = false;
            if (isWord("not")) {
                negated = true;
                if (!advance()) return false;
            }
            if (!isWord("null")) return fail("IS without NULL");
            sql_ += negated ? " IS NOT NULL" : " IS NULL";
            return advance();
        }
        if (cur_.kind == Tok::Op) {
            sql_ += " " + cur_.text + " ";
        } else if (isWord("like")) {
            sql_ += " LIKE ";
        } else {
            // NOT is not accepted between column and operator: "a not like 'x'" ends here, while
            // "not a like 'x'" parses.
            return fail("missing comparison operator");
        }
        if (!advance()) return false;
        return literal();
    }

    // Stores the value and writes its "?" in the same step, which keeps the nth parameter matched
    // to the nth mark. The text can be moved out of cur_ because advance() replaces the token.
    bool literal() {
        if (cur_.kind == Tok::Text) {
            params_.emplace_back(std::move(cur_.text));
        } else if (cur_.kind == Tok::Integer) {
            params_.emplace_back(cur_.integer);
        } else {
            return fail("missing literal");
        }
        sql_ += "?";
        return advance();
    }

    bool column() {
        if (cur_.kind != Tok::Ident || isKeyword(cur_.text)) return fail("missing column name");
        // Writes the name as the list spells it: with prefix "p.", TITLE comes out as p.title when
        // the list holds title.
        for (std::string_view name : columns_) {
            if (equalsNoCase(cur_.text, name)) {
                sql_ += prefix_;
                sql_ += name;
                return advance();
            }
        }
        return fail("unknown column");
    }

    Lexer lexer_;
    std::span<const std::string_view> columns_;
    std::string_view prefix_;
    Token cur_;
    int comparisons_ = 0;
};

}  // namespace

int mcaParseSearchField(std::string_view search, std::span<const std::string_view> columns,
                        std::string_view columnPrefix, std::string& sqlOut, std::vector<McaQueryValue>& paramsOut,
                        std::string& whyOut) {
    sqlOut.clear();
    paramsOut.clear();
    whyOut.clear();
    Parser parser(search, columns, columnPrefix);
    if (!parser.parseSearch()) {
        whyOut = parser.why_;
        return CCD_ERROR_MCA_QUERY_REFUSED;
    }
    sqlOut = std::move(parser.sql_);
    paramsOut = std::move(parser.params_);
    return 0;
}

// A sort holds no literals, so there are no parameters to return: with prefix "p.", "size desc,
// title" becomes "p.size DESC, p.title".
int mcaParseSortField(std::string_view sort, std::span<const std::string_view> columns, std::string_view columnPrefix,
                      std::string& sqlOut, std::string& whyOut) {
    sqlOut.clear();
    whyOut.clear();
    Parser parser(sort, columns, columnPrefix);
    if (!parser.parseSort()) {
        whyOut = parser.why_;
        return CCD_ERROR_MCA_QUERY_REFUSED;
    }
    sqlOut = std::move(parser.sql_);
    return 0;
}
