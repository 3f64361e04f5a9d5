#pragma once
// Float additions and multiplications that keep their first operand first.
//
// Where both operands of an x86 float operation are NaN, the result is the first operand's NaN
// (quietened): sign and payload come from it. The compiler may swap the operands of a commutative
// operation, and it does so differently per optimisation level and per place a function is inlined
// into, so two roads meant to give the same bits could pass on different NaNs (7fc00000 against
// ffc00000, the NaN an invalid operation such as 0 x inf makes). Each helper here is one
// instruction the optimiser cannot reorder; use them where two NaNs can meet and the result is
// pinned, and plain operators elsewhere (a product with a finite weight passes on its one NaN
// whatever the order). Code compiled for AVX gets the VEX forms.
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define PL_HAVE_OPERAND_ORDER 1
#endif

namespace plorder {

#ifdef PL_HAVE_OPERAND_ORDER
// b may come from memory, except for a vector operation in the SSE form (which needs aligned
// memory there).
#ifdef __AVX__
#define PL_ORDERED_OP(op, width, b_where, a, b, r)                                                 \
  asm("v" op width " %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b))
#else
#define PL_ORDERED_OP(op, width, b_where, a, b, r)                                                 \
  asm(op width " %2, %0" : "=x"(r) : "0"(a), b_where(b))
#endif

#define PL_ORDERED_FUNCTION(name, op, T, width, b_where)                                           \
  inline T name(T a, T b) {                                                                        \
    T r;                                                                                           \
    PL_ORDERED_OP(op, width, b_where, a, b, r);                                                    \
    return r;                                                                                      \
  }
// a + b and a x b, a's NaN where both are NaN; lane by lane for the vector.
PL_ORDERED_FUNCTION(Add, "add", float, "ss", "xm")
PL_ORDERED_FUNCTION(Mul, "mul", float, "ss", "xm")
PL_ORDERED_FUNCTION(Add, "add", double, "sd", "xm")
PL_ORDERED_FUNCTION(Add, "add", __m128, "ps", "x")
#undef PL_ORDERED_FUNCTION
#undef PL_ORDERED_OP
#else
inline float Add(float a, float b) { return a + b; }
inline double Add(double a, double b) { return a + b; }
inline float Mul(float a, float b) { return a * b; }
#endif

} // namespace plorder
