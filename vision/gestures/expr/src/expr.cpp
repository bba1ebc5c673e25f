/*
 * Turns an expression text into a number in three passes: the Parser constructor splits the whole
 * text into tokens, parse() builds a tree by recursive descent with a method for each precedence
 * level, and Evaluator walks the tree and asks the lookup for the names it reaches. check() stops
 * after the tree, so an undefined name or a division by zero shows up only in evaluate(). Parser
 * and Evaluator refer to the caller's text and lookup without copying them, so they must not
 * outlive the call.
 */
#include "vision/expr.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <memory>
#include <vector>

namespace vision::expr {

namespace {

// The words and, or and not become op tokens, while True and False become numbers.
enum class Tok { number, name, op, lparen, rparen, end };

// pos is the byte offset in the text, counted from 0, and serves the error messages.
struct Token {
  Tok kind;
  std::string text;
  double value = 0;
  std::size_t pos = 0;
};

// args holds one child for neg, pos and not_, two for the binary kinds, none for a number or name,
// and for compare one more than ops.
struct Node {
  enum class Kind { number, name, neg, pos, pow, mul, div, floordiv, mod, add, sub, compare, not_, and_, or_ };
  Kind kind;
  double value = 0;
  std::string name;
  std::vector<std::unique_ptr<Node>> args;
  std::vector<std::string> ops;  // compare: the operators between args
};
using NodePtr = std::unique_ptr<Node>;

// Matched with case, so `true` or `And` remains an ordinary name.
bool is_word(const std::string& s) { return s == "and" || s == "or" || s == "not" || s == "True" || s == "False"; }

class Parser {
 public:
  Parser(std::string_view text, Form form) : text_(text), form_(form) {
    // This cap also bounds the recursion in eval: a chain such as 1+1+1 deepens the tree by one
    // level per operator without being counted by Deeper.
    if (text.size() > kMaxLength)
      throw ExprError(fmt::format("expression of {} characters is longer than {}", text.size(), kMaxLength));
    tokenize();
  }

  NodePtr parse() {
    NodePtr n = or_expr();
    // or_expr stops at the first token it cannot use; in `1 2` that is the 2, which has to be
    // refused here.
    if (peek().kind != Tok::end) fail(fmt::format("unexpected '{}'", peek().text));
    return n;
  }

  [[noreturn]] void fail(const std::string& why) const {
    throw ExprError(fmt::format("cannot parse expression '{}': {}", text_, why));
  }

 private:
  void tokenize() {
    std::size_t i = 0;
    const std::size_t n = text_.size();
    // Checks the bound itself, so callers may ask about i + 1. The cast is needed because isdigit
    // is undefined for negative char values.
    auto digit = [&](std::size_t k) { return k < n && std::isdigit(static_cast<unsigned char>(text_[k])); };
    while (i < n) {
      const char c = text_[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i;
        continue;
      }
      const std::size_t start = i;
      // A point starts a number only when a digit follows, but `5.` is accepted since the digits
      // after the point are optional.
      if (digit(i) || (c == '.' && digit(i + 1))) {
        while (digit(i)) ++i;
        if (i < n && text_[i] == '.') {
          ++i;
          while (digit(i)) ++i;
        }
        if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
          // k looks ahead past an optional sign; i moves only once a digit is found, so `2e` is an
          // error and not 2 followed by a name.
          std::size_t k = i + 1;
          if (k < n && (text_[k] == '+' || text_[k] == '-')) ++k;
          if (!digit(k)) fail(fmt::format("malformed number at {}", start));
          if (form_ == Form::arithmetic) fail("exponents are not part of the area limit form");
          i = k;
          while (digit(i)) ++i;
        }
        // Without this, `3abc` would split into 3 and a name, and `1..2` into `1.` and `.2`.
        if (i < n && (std::isalpha(static_cast<unsigned char>(text_[i])) || text_[i] == '_' || text_[i] == '.'))
          fail(fmt::format("malformed number at {}", start));
        const std::string t(text_.substr(start, i - start));
        // strtod needs a terminated string, which a string_view does not promise, hence the copy
        // in t.
        tokens_.push_back({Tok::number, t, std::strtod(t.c_str(), nullptr), start});
        continue;
      }
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        while (i < n && (std::isalnum(static_cast<unsigned char>(text_[i])) || text_[i] == '_')) ++i;
        std::string t(text_.substr(start, i - start));
        if (is_word(t)) {
          if (form_ == Form::arithmetic) fail(fmt::format("'{}' is not part of the area limit form", t));
          if (t == "True" || t == "False") {
            tokens_.push_back({Tok::number, t, t == "True" ? 1.0 : 0.0, start});
          } else {
            tokens_.push_back({Tok::op, t, 0, start});
          }
        } else {
          tokens_.push_back({Tok::name, t, 0, start});
        }
        continue;
      }
      if (c == '(' || c == ')') {
        tokens_.push_back({c == '(' ? Tok::lparen : Tok::rparen, std::string(1, c), 0, start});
        ++i;
        continue;
      }
      static constexpr std::string_view two[] = {"**", "//", "<=", ">=", "==", "!="};
      static constexpr std::string_view one = "+-*/%<>";
      std::string_view op;
      // Pairs are tried before single characters, or `**` would be read as two `*`. At the last
      // character substr gives one character and matches no pair.
      for (std::string_view t : two)
        if (text_.substr(i, 2) == t) op = t;
      if (op.empty() && one.find(c) != std::string_view::npos) op = one.substr(one.find(c), 1);
      if (op.empty()) fail(fmt::format("unexpected character '{}' at {}", c, start));
      if (form_ == Form::arithmetic && op != "+" && op != "-" && op != "*" && op != "/")
        fail(fmt::format("'{}' is not part of the area limit form", op));
      tokens_.push_back({Tok::op, std::string(op), 0, start});
      i += op.size();
    }
    // The closing token lets peek() look ahead without a bounds check.
    tokens_.push_back({Tok::end, "end of text", 0, n});
  }

  const Token& peek() const { return tokens_[next_]; }
  bool at_op(std::string_view op) const { return peek().kind == Tok::op && peek().text == op; }
  // Only atom() can take the end token, and it then throws, so next_ is not used past the list.
  Token take() { return tokens_[next_++]; }

  // Counts one level of nesting while it lives. Parentheses, not, signs and powers share the one
  // count, so mixing them does not get round the limit.
  struct Deeper {
    explicit Deeper(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxDepth) p_.fail(fmt::format("nests deeper than {} levels", kMaxDepth));
    }
    ~Deeper() { --p_.depth_; }
    Parser& p_;
  };

  static NodePtr make(Node::Kind k, NodePtr a, NodePtr b = nullptr) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->args.push_back(std::move(a));
    if (b) n->args.push_back(std::move(b));
    return n;
  }

  // The tree built so far becomes the left operand on each turn, which gives left grouping;
  // and_expr, sum and term work the same way.
  NodePtr or_expr() {
    NodePtr n = and_expr();
    while (at_op("or")) {
      take();
      n = make(Node::Kind::or_, std::move(n), and_expr());
    }
    return n;
  }
  NodePtr and_expr() {
    NodePtr n = not_expr();
    while (at_op("and")) {
      take();
      n = make(Node::Kind::and_, std::move(n), not_expr());
    }
    return n;
  }
  // Sits above the comparisons, so `not 1 == 2` negates the whole comparison, while `1 == not 2`
  // does not parse because sum() never accepts a not.
  NodePtr not_expr() {
    if (at_op("not")) {
      Deeper d(*this);
      take();
      return make(Node::Kind::not_, not_expr());
    }
    return comparison();
  }
  static bool is_compare(const Token& t) {
    return t.kind == Tok::op && (t.text == "<" || t.text == "<=" || t.text == ">" || t.text == ">=" ||
                                 t.text == "==" || t.text == "!=");
  }
  // A chain becomes one node: `1 < 3 < 2` has args 1, 3, 2 and two operators. A sum with no
  // comparison after it is returned without a wrapper.
  NodePtr comparison() {
    NodePtr first = sum();
    if (!is_compare(peek())) return first;
    auto n = std::make_unique<Node>();
    n->kind = Node::Kind::compare;
    n->args.push_back(std::move(first));
    while (is_compare(peek())) {
      n->ops.push_back(take().text);
      n->args.push_back(sum());
    }
    return n;
  }
  NodePtr sum() {
    NodePtr n = term();
    while (at_op("+") || at_op("-")) {
      const bool add = take().text == "+";
      n = make(add ? Node::Kind::add : Node::Kind::sub, std::move(n), term());
    }
    return n;
  }
  NodePtr term() {
    NodePtr n = factor();
    while (at_op("*") || at_op("/") || at_op("//") || at_op("%")) {
      // The kind has to be read before next_ moves on, since at_op looks at the current token.
      const Node::Kind k = at_op("*")    ? Node::Kind::mul
                           : at_op("/")  ? Node::Kind::div
                           : at_op("//") ? Node::Kind::floordiv
                                         : Node::Kind::mod;
      ++next_;
      n = make(k, std::move(n), factor());
    }
    return n;
  }
  // The sign wraps whatever factor() returns, powers included, so `-2 ** 2` is the negation of 4.
  NodePtr factor() {
    if (at_op("-") || at_op("+")) {
      Deeper d(*this);
      const bool neg = take().text == "-";
      return make(neg ? Node::Kind::neg : Node::Kind::pos, factor());
    }
    return power();
  }
  NodePtr power() {
    NodePtr base = atom();
    if (!at_op("**")) return base;
    Deeper d(*this);
    take();
    // The exponent goes back through factor(), which allows a sign and a further power: `2 ** 3 **
    // 2` is 2 ** 9, or 512.
    return make(Node::Kind::pow, std::move(base), factor());
  }
  NodePtr atom() {
    const Token t = take();
    switch (t.kind) {
      case Tok::number: {
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::number;
        n->value = t.value;
        return n;
      }
      case Tok::name: {
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::name;
        n->name = t.text;
        return n;
      }
      case Tok::lparen: {
        Deeper d(*this);
        // Starts again at the loosest level, so any full expression may stand in parentheses.
        NodePtr n = or_expr();
        if (peek().kind != Tok::rparen) fail(fmt::format("expected ')' at {}, found '{}'", peek().pos, peek().text));
        take();
        return n;
      }
      default:
        fail(t.kind == Tok::end ? "unexpected end of text" : fmt::format("unexpected '{}' at {}", t.text, t.pos));
    }
  }

  std::string_view text_;
  Form form_;
  std::vector<Token> tokens_;
  std::size_t next_ = 0;
  int depth_ = 0;
};

class Evaluator {
 public:
  Evaluator(std::string_view text, const Lookup& lookup) : text_(text), lookup_(lookup) {}

  // The first switch handles leaves, unary kinds and the kinds that may leave an operand
  // unevaluated. The others reach the code below it, where both operands are evaluated, left
  // first.
  double eval(const Node& n) {
    using K = Node::Kind;
    switch (n.kind) {
      case K::number:
        return n.value;
      case K::name:
        return name(n.name);
      case K::neg:
        return -eval(*n.args[0]);
      case K::pos:
        return eval(*n.args[0]);
      case K::not_:
        return eval(*n.args[0]) == 0 ? 1.0 : 0.0;
      // Gives the deciding operand itself rather than 1 or 0: `2 and 7` is 7. or_ does likewise.
      case K::and_: {
        const double a = eval(*n.args[0]);
        return a == 0 ? a : eval(*n.args[1]);
      }
      case K::or_: {
        const double a = eval(*n.args[0]);
        return a != 0 ? a : eval(*n.args[1]);
      }
      case K::compare: {
        // Each operand is evaluated at most once, the right side becoming the next left side. `1 <
        // 3 < 2` passes 1 < 3, then fails 3 < 2 and gives 0.
        double left = eval(*n.args[0]);
        for (std::size_t i = 0; i < n.ops.size(); ++i) {
          const double right = eval(*n.args[i + 1]);
          const std::string& op = n.ops[i];
          const bool ok = op == "<"    ? left < right
                          : op == "<=" ? left <= right
                          : op == ">"  ? left > right
                          : op == ">=" ? left >= right
                          : op == "==" ? left == right
                                       : left != right;
          if (!ok) return 0.0;
          left = right;
        }
        return 1.0;
      }
      default:
        break;
    }
    const double a = eval(*n.args[0]);
    const double b = eval(*n.args[1]);
    switch (n.kind) {
      case K::add:
        return finite(a + b);
      case K::sub:
        return finite(a - b);
      case K::mul:
        return finite(a * b);
      case K::div:
        if (b == 0) fail("division by zero");
        return finite(a / b);
      case K::floordiv:
      case K::mod: {
        if (b == 0) fail(n.kind == K::mod ? "modulo by zero" : "integer division by zero");
        // The pair that goes with a floor: the remainder takes the divisor's sign.
        double mod = std::fmod(a, b);
        // For -7 and 2, fmod gives -1 and div is -3; the signs of remainder and divisor differ, so
        // they become 1 and -4, and 2 * -4 + 1 is -7 again.
        double div = (a - mod) / b;
        if (mod != 0) {
          if ((b < 0) != (mod < 0)) {
            mod += b;
            div -= 1.0;
          }
        } else {
          // A zero remainder carries the divisor's sign too.
          mod = std::copysign(0.0, b);
        }
        double floordiv;
        if (div != 0) {
          // div should be whole, but rounding in the division can leave it just below; the next
          // line then steps up to the nearer whole number.
          floordiv = std::floor(div);
          if (div - floordiv > 0.5) floordiv += 1.0;
        } else {
          floordiv = std::copysign(0.0, a / b);
        }
        return n.kind == K::mod ? mod : finite(floordiv);
      }
      case K::pow: {
        // These two checks come before std::pow, which would return an infinity or a NaN, so that
        // the message gives the real reason.
        if (a == 0 && b < 0) fail("zero cannot be raised to a negative power");
        if (a < 0 && b != std::floor(b)) fail("a negative number to a fractional power has no real value");
        return finite(std::pow(a, b));
      }
      default:
        fail("unknown operation");
    }
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw ExprError(fmt::format("cannot evaluate expression '{}': {}", text_, why));
  }
  // Turns an infinity or a NaN from the arithmetic into an ExprError.
  double finite(double v) const {
    if (!std::isfinite(v)) fail("numerical result out of range");
    return v;
  }
  double name(const std::string& n) const {
    // An empty lookup makes every name undefined; calling it would throw std::bad_function_call,
    // which is not an ExprError.
    const Binding b = lookup_ ? lookup_(n) : Binding{};
    switch (b.kind) {
      case Binding::Kind::number:
        return b.value;
      case Binding::Kind::unset:
        fail(fmt::format("name '{}' has no value yet", n));
      case Binding::Kind::not_number:
        fail(fmt::format("name '{}' is not a number", n));
      case Binding::Kind::unknown:
        break;
    }
    fail(fmt::format("name '{}' is not defined", n));
  }

  std::string_view text_;
  const Lookup& lookup_;
};

}  // namespace

// The whole text is parsed before any of it is evaluated, so a syntax error in an operand that
// would be skipped still throws.
double evaluate(std::string_view text, const Lookup& lookup, Form form) {
  Parser p(text, form);
  const NodePtr tree = p.parse();
  return Evaluator(text, lookup).eval(*tree);
}

void check(std::string_view text, Form form) { Parser(text, form).parse(); }

}  // namespace vision::expr
