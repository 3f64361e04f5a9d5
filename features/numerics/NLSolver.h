#pragma once
// Bounded minimisation of a scalar function of n parameters without derivatives.
//
// A direction-set method: each pass minimises along every direction of a set in turn (at first
// the coordinate axes), then along the normalised net move of the pass, which replaces the
// oldest direction. Every line search stays on the part of its line inside the box [lower,
// upper]: it brackets the step with the box limits and refines it by halving and parabolic
// interpolation within fixed budgets, keeping the best point it evaluated. A pass that moves
// the point less than 1e-6 ends the minimisation.
#include <cstdint>

#include "image/core/QVMem.h"

// The function minimised: point is n doubles; userData is handed through unchanged.
using TalvixObjective = double (*)(const double* point, void* userData);

class TalvixNLSolverND : public QVMem {
public:
  // n >= 1 parameters; lineDepth bounds the halving steps of one line search, parabolicSteps the
  // refinements of one parabolic stage, maxPasses the outer iterations (all >= 0). PLErr 5 for
  // arguments outside these ranges or a null objective, PLErr 1 when the work arrays cannot be
  // allocated.
  TalvixNLSolverND(int32_t n, TalvixObjective objective, int32_t lineDepth, int32_t parabolicSteps,
                   int32_t maxPasses, void* userData);
  virtual ~TalvixNLSolverND();
  TalvixNLSolverND(const TalvixNLSolverND&) = delete;
  TalvixNLSolverND& operator=(const TalvixNLSolverND&) = delete;

  // Minimises from start inside [lower, upper] and writes the point reached and its value (the
  // best value of the last line search). The result stays inside the box. PLErr 5 when a bound
  // or the start is not a finite number, a lower bound exceeds its upper one, or the start lies
  // outside the box.
  void minimize(const double* lower, const double* upper, const double* start, double* resultPoint,
                double* resultValue);

private:
  void freeArrays();
  void stepBounds(const double* direction, double* tmin, double* tmax) const;
  double lineValue(double t);
  double lineSearch(double* direction);
  void offer(double t, double value);
  void searchTriple(double x1, double f1, double x2, double f2, double x3, double f3,
                    int32_t depth);
  void bisect(double a, double fa, double c, double fc, int32_t depth);
  void parabolic(double x1, double f1, double x2, double f2, double x3, double f3, int32_t depth);

  TalvixObjective objective_;
  int32_t n_;
  int32_t maxPasses_;
  void* userData_;
  int32_t lineDepth_;
  int32_t parabolicSteps_;
  // Best point of the running line search; found_ is false until a number was offered.
  double bestStep_ = 0.0;
  double bestValue_ = 0.0;
  bool found_ = false;
  double* directionStorage_ = nullptr; // (n + 1) x n
  double** directionRows_ = nullptr;   // n current directions, then the spare row
  double* probePoint_ = nullptr;
  double* currentDirection_ = nullptr;
  double* previousPoint_ = nullptr;
  double* currentPoint_ = nullptr;
  const double* lower_ = nullptr;
  const double* upper_ = nullptr;
  double currentValue_ = 0.0;
};
