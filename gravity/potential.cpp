// The gravitational potential series in truncated Taylor arithmetic.
//
//   U = sum_{n=2..N} sum_{m=0..min(n,M)} C(n,m) V_nm + S(n,m) W_nm,
//   V_nm = Pbar_nm(sin phi) cos(m lambda) / r^(n+1),
//   W_nm = Pbar_nm(sin phi) sin(m lambda) / r^(n+1),
//
// with Pbar_nm the fully normalised associated Legendre functions (geodesy
// normalisation, no Condon-Shortley phase). V and W are solid harmonics and obey
// recursions in x/r^2, y/r^2, z/r^2 and 1/r^2 alone (Cunningham's form):
//
//   sectoral:  V_mm = c_m (x/r^2 V_m-1,m-1 - y/r^2 W_m-1,m-1)
//              W_mm = c_m (x/r^2 W_m-1,m-1 + y/r^2 V_m-1,m-1)
//              c_1 = sqrt(3), c_m = sqrt((2m+1)/(2m))
//   column:    V_nm = a_nm z/r^2 V_n-1,m - b_nm 1/r^2 V_n-2,m   (W alike)
//              a_nm = sqrt((4n^2-1)/(n^2-m^2))
//              b_nm = sqrt((2n+1)((n-1)^2-m^2) / ((2n-3)(n^2-m^2))), 0 for n = m+1
//
// starting from V_00 = 1/r, W_00 = 0. Evaluated on jets, the series carries its
// own derivatives. Local names: R2 = r^2, Q = 1/r^2, XQ/YQ/ZQ = x/r^2, y/r^2,
// z/r^2; (Vs, Ws) the sectoral pair of the current order; (V1, W1) and
// (V2, W2) the members n-1 and n-2 of the current column.
//
// Every step below is fixed in its operands, their order and its roundings:
// the bits of every result depend on it. The fast paths leave out only what
// is +0.0 to the bit (with ZQ and Q finite): b (Q V2) in a column's first
// step, where V2 = 0 and b = 0, and the whole of W in order 0.

#include "gravity/potential.hpp"

#include "gravity/column_factors.hpp"
#include "gravity/series_kernels.hpp"
#include "gravity/wide_column.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace velmora {
namespace {

struct ExpandedProduct {
  template <int D, class T>
  static TaylorJet<D, T> apply(const TaylorJet<D, T>& a, const TaylorJet<D, T>& b) {
    return jet_product(a, b);
  }
};

struct TableProduct {
  template <int D>
  static TaylorJet<D> apply(const TaylorJet<D>& a, const TaylorJet<D>& b) {
    return jet_product_reference(a, b);
  }
};

template <int D, class T>
inline void add_term(TaylorJet<D, T>& U, double c, const TaylorJet<D, T>& V, double s,
                     const TaylorJet<D, T>& W) {
  for (int k = 0; k < TaylorJet<D, T>::size; ++k) {
    const T partial = U[k] + c * V[k];
    U[k] = partial + s * W[k];
  }
}

// a (ZQ * V1) - b (Q * V2), coefficient by coefficient.
template <class Product, int D, class T>
inline TaylorJet<D, T> column_step(double a, const TaylorJet<D, T>& ZQ, const TaylorJet<D, T>& V1,
                                   double b, const TaylorJet<D, T>& Q, const TaylorJet<D, T>& V2) {
  const TaylorJet<D, T> first = Product::apply(ZQ, V1);
  const TaylorJet<D, T> second = Product::apply(Q, V2);
  TaylorJet<D, T> r;
  for (int k = 0; k < TaylorJet<D, T>::size; ++k) r[k] = a * first[k] - b * second[k];
  return r;
}

// r^2 = (x*x + y*y) + z*z as a jet, from the coordinate jets.
template <int D, class Product, class T>
TaylorJet<D, T> radius_squared(const T* position) {
  const TaylorJet<D, T> X = coordinate_jet<D, T>(0, position[0]);
  const TaylorJet<D, T> Y = coordinate_jet<D, T>(1, position[1]);
  const TaylorJet<D, T> Z = coordinate_jet<D, T>(2, position[2]);
  return (Product::apply(X, X) + Product::apply(Y, Y)) + Product::apply(Z, Z);
}

// Subnormal r^2 passes; zero, negative zero, overflow and NaN do not.
inline bool radius_accepted(double r2) {
  return r2 > 0.0 && r2 <= std::numeric_limits<double>::max();
}

inline bool radius_accepted(LanePack r2) {
  const __m256d above_zero = _mm256_cmp_pd(r2.v, _mm256_setzero_pd(), _CMP_GT_OQ);
  const __m256d finite =
      _mm256_cmp_pd(r2.v, _mm256_set1_pd(std::numeric_limits<double>::max()), _CMP_LE_OQ);
  return _mm256_movemask_pd(_mm256_and_pd(above_zero, finite)) == 0xF;
}

// The series itself, once r^2 has passed the check.
template <int D, class Product, class T>
TaylorJet<D, T> series(const Harmonics& h, const T* position, const TaylorJet<D, T>& R2) {
  using Jet = TaylorJet<D, T>;
  const Jet X = coordinate_jet<D, T>(0, position[0]);
  const Jet Y = coordinate_jet<D, T>(1, position[1]);
  const Jet Z = coordinate_jet<D, T>(2, position[2]);

  const Jet Q = jet_power(R2, -1.0);
  const Jet XQ = Product::apply(X, Q);
  const Jet YQ = Product::apply(Y, Q);
  const Jet ZQ = Product::apply(Z, Q);
  Jet Vs = jet_power(Q, 0.5);  // V_00 = 1/r
  Jet Ws = zero_jet<D, T>();
  Jet U = zero_jet<D, T>();

  const int N = h.degree;
  const int M = h.order;
  const double* C = h.C.data();
  const double* S = h.S.data();
  const Eigen::Index rows = h.C.rows();

  for (int m = 0; m <= M; ++m) {
    if (m > 0) {
      const double c = sectoral_factor(m);
      const Jet xv = Product::apply(XQ, Vs);
      const Jet yw = Product::apply(YQ, Ws);
      const Jet xw = Product::apply(XQ, Ws);
      const Jet yv = Product::apply(YQ, Vs);
      Vs = c * (xv - yw);
      Ws = c * (xw + yv);
    }
    Jet V1 = Vs, W1 = Ws;
    Jet V2 = zero_jet<D, T>(), W2 = zero_jet<D, T>();
    const double* Cm = C + rows * m;
    const double* Sm = S + rows * m;
    for (int n = m; n <= N; ++n) {
      if (n > m) {
        const double a = column_factor_a(n, m);
        const double b = column_factor_b(n, m);
        const Jet V = column_step<Product>(a, ZQ, V1, b, Q, V2);
        const Jet W = column_step<Product>(a, ZQ, W1, b, Q, W2);
        V2 = V1;
        W2 = W1;
        V1 = V;
        W1 = W;
      }
      if (n >= 2) add_term(U, Cm[n], V1, Sm[n], W1);
    }
  }
  return U;
}


TaylorJet1 series_degree_one(const Harmonics& h, const double* position, const TaylorJet1& R2) {
  namespace p1 = kernels::packed_degree_one;
  const TaylorJet1 X = coordinate_jet<1>(0, position[0]);
  const TaylorJet1 Y = coordinate_jet<1>(1, position[1]);
  const TaylorJet1 Z = coordinate_jet<1>(2, position[2]);
  const TaylorJet1 Q1 = jet_power(R2, -1.0);
  const __m256d Q = p1::load(Q1), Q_first = p1::broadcast_first(Q);
  const __m256d XQ = p1::load(jet_product(X, Q1)), XQ_first = p1::broadcast_first(XQ);
  const __m256d YQ = p1::load(jet_product(Y, Q1)), YQ_first = p1::broadcast_first(YQ);
  const TaylorJet1 ZQ1 = jet_product(Z, Q1);
  const __m256d ZQ = p1::load(ZQ1), ZQ_first = p1::broadcast_first(ZQ);
  __m256d Vs = p1::load(jet_power(Q1, 0.5));
  __m256d Ws = _mm256_setzero_pd();
  __m256d U = _mm256_setzero_pd();
  const bool zeros_known = kernels::zero_products_known(ZQ1, Q1);
  // A column member a (ZQ newer) - b (Q older); a column's first step, where
  // b (Q older) is +0.0 (kernels::StepShape), forms a (ZQ newer) alone.
  const auto opening_member = [ZQ, ZQ_first](double a, __m256d newer) {
    return p1::scaled(a, p1::product(ZQ_first, ZQ, newer));
  };
  const auto member = [=](double a, double b, __m256d newer, __m256d older) {
    return _mm256_sub_pd(opening_member(a, newer), p1::scaled(b, p1::product(Q_first, Q, older)));
  };

  const int N = h.degree;
  const int M = h.order;
  for (int m = 0; m <= M; ++m) {
    if (m > 0) {
      const double c = sectoral_factor(m);
      const __m256d xv = p1::product(XQ_first, XQ, Vs), yw = p1::product(YQ_first, YQ, Ws);
      const __m256d xw = p1::product(XQ_first, XQ, Ws), yv = p1::product(YQ_first, YQ, Vs);
      Vs = p1::scaled(c, _mm256_sub_pd(xv, yw));
      Ws = p1::scaled(c, _mm256_add_pd(xw, yv));
    }
    const auto [Cm, Sm, a, b] = order_columns(h, m);
    if (m >= 2) {
      U = _mm256_add_pd(_mm256_add_pd(U, p1::scaled(Cm[m], Vs)), p1::scaled(Sm[m], Ws));
    }
    __m256d V1 = Vs, W1 = Ws, V2 = _mm256_setzero_pd(), W2 = _mm256_setzero_pd();
    int n = m + 1;
    if (zeros_known && n <= N) {
      V2 = V1;
      V1 = opening_member(a[n], V1);
      if (m == 0) {
        // Order 0 advances V alone (kernels::StepShape).
        for (n = 2; n <= N; ++n) {
          const __m256d V = member(a[n], b[n], V1, V2);
          V2 = V1;
          V1 = V;
          U = _mm256_add_pd(U, p1::scaled(Cm[n], V));
        }
        continue;
      }
      W2 = W1;
      W1 = opening_member(a[n], W1);
      U = _mm256_add_pd(_mm256_add_pd(U, p1::scaled(Cm[n], V1)), p1::scaled(Sm[n], W1));
      ++n;
    }
    for (; n <= N; ++n) {
      const __m256d V = member(a[n], b[n], V1, V2);
      const __m256d W = member(a[n], b[n], W1, W2);
      V2 = V1;
      W2 = W1;
      V1 = V;
      W1 = W;
      if (n >= 2) {
        U = _mm256_add_pd(_mm256_add_pd(U, p1::scaled(Cm[n], V)), p1::scaled(Sm[n], W));
      }
    }
  }
  TaylorJet1 result;
  _mm256_storeu_pd(result.coefficients.data(), U);
  return result;
}

// Four degree-1 series side by side. The column step is written out for the
// four coefficients (1, x, y, z) on values, so that nothing has its address
// taken and the compiler can keep the members in registers; the two members
// swap roles by unrolling the column loop by two.
namespace lanes_degree_one {

using Jet = TaylorJet<1, LanePack>;

// (L * R)[0] = L0 R0; (L * R)[k] = L0 Rk, then Lk R0.
inline LanePack product_coefficient(const Jet& L, const Jet& R, int k) {
  const LanePack first = fused_multiply_add(L[0], R[k], LanePack(0.0));
  return k == 0 ? first : fused_multiply_add(L[k], R[0], first);
}

// The newer member of the column is written over the older one. `Shape`
// leaves out the products that are +0.0 in a column's first step and in
// order 0, as kernels::StepShape describes.
template <kernels::StepShape Shape>
__attribute__((always_inline)) inline void column_step(const Jet& ZQ, const Jet& Q,
                                                       const Jet& V1, const Jet& W1, Jet& V2,
                                                       Jet& W2, Jet& U, double a, double b,
                                                       double c, double s, bool accumulate) {
  constexpr bool opening = kernels::opens_column(Shape), with_w = kernels::advances_w(Shape);
  const auto member = [&](const Jet& newer, const Jet& older, int k) {
    const LanePack first = a * product_coefficient(ZQ, newer, k);
    return opening ? first : first - b * product_coefficient(Q, older, k);
  };
  Jet V, W;
  for (int k = 0; k < 4; ++k) {
    V[k] = member(V1, V2, k);
    if (with_w) W[k] = member(W1, W2, k);
  }
  if (accumulate) {
    for (int k = 0; k < 4; ++k) U[k] = with_w ? (U[k] + c * V[k]) + s * W[k] : U[k] + c * V[k];
  }
  V2 = V;
  if (with_w) W2 = W;
}

}  // namespace lanes_degree_one

wide_column::DegreeOneStart degree_one_start(const LanePack* position,
                                             const TaylorJet<1, LanePack>& R2) {
  using Jet = lanes_degree_one::Jet;
  const Jet X = coordinate_jet<1, LanePack>(0, position[0]);
  const Jet Y = coordinate_jet<1, LanePack>(1, position[1]);
  const Jet Z = coordinate_jet<1, LanePack>(2, position[2]);
  const Jet Q = jet_power(R2, -1.0);
  const Jet ZQ = jet_product(Z, Q);
  return {jet_product(X, Q), jet_product(Y, Q), ZQ, Q, jet_power(Q, 0.5),
          kernels::zero_products_known(ZQ, Q)};
}

TaylorJet<1, LanePack> series_degree_one_lanes(const Harmonics& h,
                                               const wide_column::DegreeOneStart& start) {
  using Jet = lanes_degree_one::Jet;
  if (wide_column::in_use()) return wide_column::series_degree_one(h, start);
  const Jet &XQ = start.XQ, &YQ = start.YQ, &ZQ = start.ZQ, &Q = start.Q;
  const bool zeros_known = start.zeros_known;
  Jet Vs = start.V00, Ws{}, U{};

  const int N = h.degree;
  const int M = h.order;
  for (int m = 0; m <= M; ++m) {
    if (m > 0) {
      const double c = sectoral_factor(m);
      kernels::sectoral_step(kernels::SectoralStep<1, LanePack>{XQ, YQ, Vs, Ws, c});
    }
    const OrderColumns column = order_columns(h, m);
    // Plain locals rather than structured bindings: the steps below capture them.
    const double *Cm = column.C, *Sm = column.S, *a = column.a, *b = column.b;
    if (m >= 2) add_term(U, Cm[m], Vs, Sm[m], Ws);
    Jet V1 = Vs, W1 = Ws, V2{}, W2{};
    // Steps from n to N, unrolled by two so that the members swap roles
    // without copies.
    const auto steps = [&](auto shape, int n) __attribute__((always_inline)) {
      constexpr kernels::StepShape kShape = decltype(shape)::value;
      for (; n <= N; n += 2) {
        lanes_degree_one::column_step<kShape>(ZQ, Q, V1, W1, V2, W2, U, a[n], b[n], Cm[n], Sm[n],
                                              n >= 2);
        if (n + 1 > N) break;
        lanes_degree_one::column_step<kShape>(ZQ, Q, V2, W2, V1, W1, U, a[n + 1], b[n + 1],
                                              Cm[n + 1], Sm[n + 1], true);
      }
    };
    int n = m + 1;
    if (zeros_known && n <= N) {
      if (m == 0) {
        lanes_degree_one::column_step<kernels::StepShape::kOrderZeroOpening>(
            ZQ, Q, V1, W1, V2, W2, U, a[n], b[n], Cm[n], Sm[n], false);
      } else {
        lanes_degree_one::column_step<kernels::StepShape::kOpening>(ZQ, Q, V1, W1, V2, W2, U,
                                                                    a[n], b[n], Cm[n], Sm[n], true);
      }
      std::swap(V1, V2);  // the new member is the newer one again
      std::swap(W1, W2);
      ++n;
      if (m == 0) {
        steps(kernels::shape<kernels::StepShape::kOrderZero>, n);
        continue;
      }
    }
    steps(kernels::shape<kernels::StepShape::kFull>, n);
  }
  return U;
}

// The series with the recursion steps expanded in place (series_kernels.hpp):
// the same operations on every coefficient as series<D, ExpandedProduct>.
template <int D, class T>
TaylorJet<D, T> fast_series(const Harmonics& h, const T* position, const TaylorJet<D, T>& R2) {
  if constexpr (D == 1 && std::is_same_v<T, double>) {
    return series_degree_one(h, position, R2);
  }
  constexpr bool lanes = std::is_same_v<T, LanePack>;
  const bool wide = lanes && wide_column::in_use();
  if constexpr (D == 1 && lanes) {
    return series_degree_one_lanes(h, degree_one_start(position, R2));
  }
  using Jet = TaylorJet<D, T>;
  const Jet X = coordinate_jet<D, T>(0, position[0]);
  const Jet Y = coordinate_jet<D, T>(1, position[1]);
  const Jet Z = coordinate_jet<D, T>(2, position[2]);

  const Jet Q = jet_power(R2, -1.0);
  const Jet XQ = jet_product(X, Q);
  const Jet YQ = jet_product(Y, Q);
  const Jet ZQ = jet_product(Z, Q);
  Jet Vs = jet_power(Q, 0.5);
  Jet Ws = zero_jet<D, T>();
  Jet U = zero_jet<D, T>();
  const bool zeros_known = kernels::zero_products_known(ZQ, Q);

  const int N = h.degree;
  const int M = h.order;

  // The column's last two members live in two buffers; each step writes the
  // new member over the older one and the roles swap.
  Jet buffer_V[2], buffer_W[2];
  for (int m = 0; m <= M; ++m) {
    if (m > 0) {
      const double c = sectoral_factor(m);
      kernels::sectoral_step(kernels::SectoralStep<D, T>{XQ, YQ, Vs, Ws, c});
    }
    const OrderColumns column = order_columns(h, m);
    // Plain locals rather than structured bindings: the step below captures them.
    const double *Cm = column.C, *Sm = column.S, *a = column.a, *b = column.b;
    if (m >= 2) add_term(U, Cm[m], Vs, Sm[m], Ws);
    if constexpr (lanes && D > 1) {
      if (wide) {
        wide_column::run<D>(ZQ, Q, Vs, Ws, column, m, N, zeros_known, U);
        continue;
      }
    }
    buffer_V[0] = Vs;
    buffer_W[0] = Ws;
    buffer_V[1] = zero_jet<D, T>();
    buffer_W[1] = zero_jet<D, T>();
    int newer = 0;
    const auto step = [&](auto shape, int n) __attribute__((always_inline)) {
      const int older = 1 - newer;
      kernels::column_step<decltype(shape)::value>(
          kernels::ColumnStep<D, T>{ZQ, Q, buffer_V[newer], buffer_W[newer], buffer_V[older],
                                    buffer_W[older], U, a[n], b[n], Cm[n], Sm[n]},
          n >= 2);
      newer = older;
    };
    int n = m + 1;
    if (zeros_known && n <= N) {
      if (m == 0) {
        step(kernels::shape<kernels::StepShape::kOrderZeroOpening>, n);
        for (++n; n <= N; ++n) step(kernels::shape<kernels::StepShape::kOrderZero>, n);
        continue;
      }
      step(kernels::shape<kernels::StepShape::kOpening>, n++);
    }
    for (; n <= N; ++n) step(kernels::shape<kernels::StepShape::kFull>, n);
  }
  return U;
}

template <int D, class Product>
TaylorJet<D> expand(const Harmonics& h, const double* position) {
  const TaylorJet<D> R2 = radius_squared<D, Product>(position);
  if (!radius_accepted(R2[0])) throw std::invalid_argument(kInvalidRadiusMessage);
  if constexpr (std::is_same_v<Product, ExpandedProduct>) {
    return fast_series<D>(h, position, R2);
  } else {
    return series<D, Product>(h, position, R2);
  }
}

}  // namespace

template <int D>
TaylorJet<D> expand_potential(const Harmonics& harmonics, const double* position) {
  return expand<D, ExpandedProduct>(harmonics, position);
}

template <int D>
TaylorJet<D> expand_potential_reference(const Harmonics& harmonics, const double* position) {
  return expand<D, TableProduct>(harmonics, position);
}

template <int D>
bool expand_potential_lanes(const Harmonics& harmonics, const LanePack* position,
                            TaylorJet<D, LanePack>& potential) {
  const TaylorJet<D, LanePack> R2 = radius_squared<D, ExpandedProduct>(position);
  if (!radius_accepted(R2[0])) return false;
  potential = fast_series<D>(harmonics, position, R2);
  return true;
}

bool expand_potential_eight_lanes(const Harmonics& harmonics, const LanePack* position,
                                  TaylorJet<1, LanePack>* potential) {
  const TaylorJet<1, LanePack> R2_low = radius_squared<1, ExpandedProduct>(position);
  const TaylorJet<1, LanePack> R2_high = radius_squared<1, ExpandedProduct>(position + 3);
  if (!radius_accepted(R2_low[0]) || !radius_accepted(R2_high[0])) return false;
  const wide_column::DegreeOneStart low = degree_one_start(position, R2_low);
  const wide_column::DegreeOneStart high = degree_one_start(position + 3, R2_high);
  if (wide_column::in_use()) {
    wide_column::series_degree_one_eight(harmonics, low, high, potential[0], potential[1]);
  } else {
    potential[0] = series_degree_one_lanes(harmonics, low);
    potential[1] = series_degree_one_lanes(harmonics, high);
  }
  return true;
}

template TaylorJet<1> expand_potential<1>(const Harmonics&, const double*);
template TaylorJet<2> expand_potential<2>(const Harmonics&, const double*);
template TaylorJet<3> expand_potential<3>(const Harmonics&, const double*);
template TaylorJet<1> expand_potential_reference<1>(const Harmonics&, const double*);
template TaylorJet<2> expand_potential_reference<2>(const Harmonics&, const double*);
template TaylorJet<3> expand_potential_reference<3>(const Harmonics&, const double*);
template bool expand_potential_lanes<1>(const Harmonics&, const LanePack*, TaylorJet<1, LanePack>&);
template bool expand_potential_lanes<2>(const Harmonics&, const LanePack*, TaylorJet<2, LanePack>&);
template bool expand_potential_lanes<3>(const Harmonics&, const LanePack*, TaylorJet<3, LanePack>&);

}  // namespace velmora
