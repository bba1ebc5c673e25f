#pragma once
// Expression settings: configuration texts that hold a small arithmetic expression, read
// anew at each use and evaluated over a set of named values (the gesture worker's loop
// values, the hand detector's search state).
//
// The form, tightest first: parentheses; `**` (right-grouping; a sign on its left covers
// the whole power, its right operand may carry its own sign); unary `+` `-`; `*` `/` `//`
// `%`; binary `+` `-`; the comparisons `<` `<=` `>` `>=` `==` `!=` (chained); `not`; `and`;
// `or`. Operands: decimal numbers (20, 0.35, .5, 2e-3), `True`/`False`, names. Values are
// doubles; a comparison gives 1 or 0. There are no calls, indexing, strings or assignment.
//
// The arithmetic form (the hand detector's area limits) keeps only decimal numbers, names,
// `+ - * /`, signs and parentheses.
//
// Every failure is an ExprError naming the expression: a text that does not parse, one
// longer than kMaxLength characters or nesting deeper than kMaxDepth, an unknown or unset
// name, a value that is not a number, a division or remainder by zero, a power without a
// real result, an overflow.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vision::expr {

struct ExprError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kMaxLength = 512;
inline constexpr int kMaxDepth = 32;

enum class Form { full, arithmetic };

// What a name stands for at the moment of the evaluation.
struct Binding {
  enum class Kind { unknown, unset, not_number, number };
  Kind kind = Kind::unknown;
  double value = 0;
  static Binding number(double v) { return {Kind::number, v}; }
  static Binding unset() { return {Kind::unset, 0}; }
  static Binding not_number() { return {Kind::not_number, 0}; }
};

using Lookup = std::function<Binding(std::string_view name)>;

// Parses and evaluates `text` over `lookup`; names are looked up only when their value is
// needed (the right operand of a decided `and`/`or` is never evaluated).
double evaluate(std::string_view text, const Lookup& lookup, Form form = Form::full);

// Parses only; throws ExprError for a text outside the form.
void check(std::string_view text, Form form = Form::full);

}  // namespace vision::expr
