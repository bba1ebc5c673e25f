/*
 * Checks the expression form through evaluate() and check(): tables of values and of error
 * messages, skipped operands, the length and depth caps, and the narrower arithmetic form. Most
 * texts are evaluated over the one lookup from bindings(). A last test feeds in generated texts to
 * see that nothing but a finite number or an ExprError comes out.
 */
#include "vision/expr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

using namespace vision::expr;

namespace {

// Covers the four kinds of Binding: numbers from the map, p_ratio unset, lmList not a number, and
// the default Binding, which is unknown, for other names.
Lookup bindings() {
  return [](std::string_view name) -> Binding {
    // The transparent std::less<> lets find() take the string_view without building a std::string.
    static const std::map<std::string, double, std::less<>> numbers{
        {"image_w", 320}, {"image_h", 240}, {"hand_Area", 5000}, {"zero", 0}, {"neg", -7}, {"is_yeah", 1}};
    if (auto it = numbers.find(name); it != numbers.end()) return Binding::number(it->second);
    if (name == "p_ratio") return Binding::unset();
    if (name == "lmList") return Binding::not_number();
    return {};
  };
}

TEST(Expr, EvaluatesTheFormWithItsPrecedence) {
  struct Case {
    const char* text;
    double value;
  };
  // The names take their values from bindings(): 320 * 240 / 20 is 3840, so the hand_Area case
  // compares 5000 with 3840.
  const Case cases[] = {
      {"image_w * image_h / 20", 3840},
      {"0.5 * (1 + 2)", 1.5},
      {"  20 ", 20},
      {".5 + 2e-3", 0.502},
      {"1 + 2 * 3", 7},
      {"(1 + 2) * 3", 9},
      {"10 - 4 - 3", 3},       // left grouping
      {"2 ** 3 ** 2", 512},    // right grouping
      {"-2 ** 2", -4},         // a sign covers the whole power
      {"2 ** -1", 0.5},        // the exponent carries its own sign
      {"(-2) ** 2", 4},
      {"- - 3", 3},
      {"+3", 3},
      {"7 / 2", 3.5},
      {"7 // 2", 3},
      {"-7 // 2", -4},
      {"7 // -2", -4},
      {"7 % 3", 1},
      {"-7 % 3", 2},           // the remainder has the divisor's sign
      {"7 % -3", -2},
      {"-7.5 % 2", 0.5},
      {"7.5 // 2", 3},
      {"1 < 2 < 3", 1},        // chained comparisons
      {"1 < 3 < 2", 0},
      {"3 > 2 == 2", 1},       // 3 > 2 and 2 == 2
      {"1 <= 1 >= 1 != 0", 1},
      {"1 + 1 == 2", 1},       // arithmetic binds tighter than comparisons
      {"not 0", 1},
      {"not 5", 0},
      {"not 1 == 2", 1},       // not binds looser than comparisons
      {"True + True", 2},
      {"False or 7", 7},       // or yields the operand that decides
      {"3 or 7", 3},
      {"0 and 7", 0},
      {"2 and 7", 7},
      {"1 or 0 and 0", 1},     // and binds tighter than or
      {"is_yeah and hand_Area > 1000", 1},
      {"hand_Area > image_w * image_h / 20", 1},
      {"neg ** 2", 49},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Allows a few units in the last place, since sums such as .5 + 2e-3 are not exact in binary.
    EXPECT_DOUBLE_EQ(evaluate(c.text, bindings()), c.value);
  }
}

TEST(Expr, ShortCircuitSkipsTheRightOperand) {
  // An absent name on the side that does not decide the result is never looked up.
  EXPECT_EQ(evaluate("0 and missing", bindings()), 0);
  // p_ratio is unset, so a lookup whose value was used would throw.
  EXPECT_EQ(evaluate("1 or p_ratio", bindings()), 1);
  EXPECT_EQ(evaluate("1 < 0 < missing", bindings()), 0);  // a chain stops at its first failure
  // The counterpart: here the left operand does not decide, so the name on the right is looked up
  // and its error comes out.
  EXPECT_THROW(evaluate("1 and missing", bindings()), ExprError);
  EXPECT_THROW(evaluate("0 or p_ratio", bindings()), ExprError);
}

TEST(Expr, EveryKindOfErrorIsAnExprError) {
  struct Case {
    const char* text;
    const char* says;  // part of the message
  };
  // Some errors come from the tokenizer and others from the parser: `max(1, 2)` fails at the comma
  // before any parsing, while `abs(1)` has only known characters and is refused at the
  // parenthesis.
  const Case cases[] = {
      {"", "unexpected end"},
      {"1 +", "unexpected end"},
      {"(1 + 2", "expected ')'"},
      {"1 2", "unexpected '2'"},
      {"max(1, 2)", "unexpected character"},  // no calls
      {"abs(1)", "unexpected '('"},
      {"lmList[0]", "unexpected character '['"},
      {"a.b", "unexpected character '.'"},
      {"'text'", "unexpected character"},
      {"x = 1", "unexpected character '='"},
      {"1..2", "malformed number"},
      {"2e", "malformed number"},
      {"3abc", "malformed number"},
      {"missing + 1", "name 'missing' is not defined"},
      {"p_ratio > 0", "name 'p_ratio' has no value yet"},
      {"lmList", "name 'lmList' is not a number"},
      {"1 / 0", "division by zero"},
      {"1 / zero", "division by zero"},
      {"1 // 0", "integer division by zero"},
      {"1 % 0", "modulo by zero"},
      {"0 ** -1", "negative power"},
      {"neg ** 0.5", "fractional power"},
      {"10 ** 400", "out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Caught by hand because the message is examined too, which EXPECT_THROW alone does not allow.
    try {
      evaluate(c.text, bindings());
      ADD_FAILURE() << "no error";
    } catch (const ExprError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();  // names the expression
    }
  }
}

TEST(Expr, LengthAndNestingAreCapped) {
  // With a limit of 32, this uses 31 levels and the text below asks for 33.
  const std::string deep_ok = std::string(kMaxDepth - 1, '(') + "1" + std::string(kMaxDepth - 1, ')');
  EXPECT_EQ(evaluate(deep_ok, bindings()), 1);
  const std::string too_deep = std::string(kMaxDepth + 1, '(') + "1" + std::string(kMaxDepth + 1, ')');
  EXPECT_THROW(
      {
        try {
          evaluate(too_deep, bindings());
        } catch (const ExprError& e) {
          EXPECT_NE(std::string(e.what()).find("nests deeper"), std::string::npos);
          // Thrown again so that the surrounding EXPECT_THROW still sees the exception after the
          // message check.
          throw;
        }
      },
      ExprError);
  // Signs and powers nest too: a long run of them cannot exhaust the stack.
  EXPECT_THROW(evaluate(std::string(kMaxDepth + 1, '-') + "1", bindings()), ExprError);
  // Each exponent nests one level deeper, so 33 powers pass the limit. The text has only 166
  // characters, so the depth cap refuses it and not the length cap.
  EXPECT_THROW(evaluate([] {
                 std::string s = "1";
                 for (int i = 0; i < kMaxDepth + 1; ++i) s += " ** 1";
                 return s;
               }(), bindings()),
               ExprError);
  // Spaces count towards the length: this text has 514 characters, the next exactly the 512
  // allowed.
  EXPECT_THROW(evaluate(std::string(kMaxLength + 1, ' ') + "1", bindings()), ExprError);
  EXPECT_EQ(evaluate(std::string(kMaxLength - 1, ' ') + "1", bindings()), 1);
}

TEST(Expr, ArithmeticFormRefusesTheRest) {
  // 320 * 240 / 400 is 192, and subtracting -1 gives 193; the second minus is a sign, which this
  // form keeps.
  EXPECT_DOUBLE_EQ(evaluate("img_w * img_h / 400 - -1", [](std::string_view n) {
                     return Binding::number(n == "img_w" ? 320 : 240);
                   }, Form::arithmetic),
                   193);
  for (const char* text : {"2 ** 2", "7 // 2", "7 % 2", "1 < 2", "not 1", "1 and 2", "True", "2e3"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(evaluate(text, bindings(), Form::arithmetic), ExprError);
    // The same text parses in the full form, so the refusal above is due to the form and not to a
    // malformed text.
    EXPECT_NO_THROW(check(text, Form::full));
  }
}

}  // namespace

namespace {

TEST(Expr, AnyTextGivesANumberOrAnExprError) {
  // Texts made of the form's own pieces and a few strangers: nothing else may escape.
  const char* pieces[] = {"1", "2.5", ".5", "1e3", "(", ")", "+", "-", "*", "/", "//", "%", "**", "<", "==",
                          "not ", " and ", " or ", "True", "image_w", "zero", "p_ratio", "lmList", "[", "'", " "};
  // A fixed seed and unsigned arithmetic, which wraps by definition, give the same texts on every
  // run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    // At most 23 pieces of up to 7 characters make 161, so the length cap does not cut these texts
    // off.
    const int len = static_cast<int>(next() % 24);
    for (int k = 0; k < len; ++k) text += pieces[next() % (sizeof(pieces) / sizeof(pieces[0]))];
    try {
      const double v = evaluate(text, bindings());
      EXPECT_TRUE(std::isfinite(v)) << text;
    } catch (const ExprError&) {
    } catch (const std::exception& e) {
      // This handler must follow the one for ExprError, which also derives from std::exception and
      // is an accepted outcome.
      ADD_FAILURE() << text << ": " << e.what();
    }
  }
}

}  // namespace
