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
// the bits of every result depend on it.

#include "gravity/potential.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace velmora {
namespace {

struct ExpandedProduct {
  template <int D>
  static TaylorJet<D> apply(const TaylorJet<D>& a, const TaylorJet<D>& b) {
    return jet_product(a, b);
  }
};

struct TableProduct {
  template <int D>
  static TaylorJet<D> apply(const TaylorJet<D>& a, const TaylorJet<D>& b) {
    return jet_product_reference(a, b);
  }
};

// sqrt(numerator / denominator), both integer-valued and exact in a double for
// every degree below 2^17: one rounded division, one rounded square root.
inline double normalised_factor(double numerator, double denominator) {
  return std::sqrt(numerator / denominator);
}

template <int D>
inline void add_term(TaylorJet<D>& U, double c, const TaylorJet<D>& V, double s,
                     const TaylorJet<D>& W) {
  for (int k = 0; k < TaylorJet<D>::size; ++k) {
    const double partial = U[k] + c * V[k];
    U[k] = partial + s * W[k];
  }
}

// a (ZQ * V1) - b (Q * V2), coefficient by coefficient.
template <int D, class Product>
inline TaylorJet<D> column_step(double a, const TaylorJet<D>& ZQ, const TaylorJet<D>& V1, double b,
                                const TaylorJet<D>& Q, const TaylorJet<D>& V2) {
  const TaylorJet<D> first = Product::apply(ZQ, V1);
  const TaylorJet<D> second = Product::apply(Q, V2);
  TaylorJet<D> r;
  for (int k = 0; k < TaylorJet<D>::size; ++k) r[k] = a * first[k] - b * second[k];
  return r;
}

template <int D, class Product>
TaylorJet<D> expand(const Harmonics& h, const double* position) {
  using Jet = TaylorJet<D>;
  const Jet X = coordinate_jet<D>(0, position[0]);
  const Jet Y = coordinate_jet<D>(1, position[1]);
  const Jet Z = coordinate_jet<D>(2, position[2]);

  const Jet R2 = (Product::apply(X, X) + Product::apply(Y, Y)) + Product::apply(Z, Z);
  // Subnormal r^2 passes; zero, negative zero, overflow and NaN do not.
  if (!(R2[0] > 0.0 && R2[0] <= std::numeric_limits<double>::max())) {
    throw std::invalid_argument(kInvalidRadiusMessage);
  }

  const Jet Q = jet_power(R2, -1.0);
  const Jet XQ = Product::apply(X, Q);
  const Jet YQ = Product::apply(Y, Q);
  const Jet ZQ = Product::apply(Z, Q);
  Jet Vs = jet_power(Q, 0.5);  // V_00 = 1/r
  Jet Ws = zero_jet<D>();
  Jet U = zero_jet<D>();

  const int N = h.degree;
  const int M = h.order;
  const double* C = h.C.data();
  const double* S = h.S.data();
  const Eigen::Index rows = h.C.rows();

  for (int m = 0; m <= M; ++m) {
    if (m > 0) {
      const double c = m == 1 ? 1.7320508075688772 : normalised_factor(2.0 * m + 1.0, 2.0 * m);
      const Jet xv = Product::apply(XQ, Vs);
      const Jet yw = Product::apply(YQ, Ws);
      const Jet xw = Product::apply(XQ, Ws);
      const Jet yv = Product::apply(YQ, Vs);
      Vs = c * (xv - yw);
      Ws = c * (xw + yv);
    }
    Jet V1 = Vs, W1 = Ws;
    Jet V2 = zero_jet<D>(), W2 = zero_jet<D>();
    const double* Cm = C + rows * m;
    const double* Sm = S + rows * m;
    for (int n = m; n <= N; ++n) {
      if (n > m) {
        const double nn = static_cast<double>(n);
        const double mm = static_cast<double>(m);
        const double n2_m2 = nn * nn - mm * mm;
        const double a = normalised_factor(4.0 * nn * nn - 1.0, n2_m2);
        const double b =
            n == m + 1 ? 0.0
                       : normalised_factor((2.0 * nn + 1.0) * ((nn - 1.0) * (nn - 1.0) - mm * mm),
                                           (2.0 * nn - 3.0) * n2_m2);
        const Jet V = column_step<D, Product>(a, ZQ, V1, b, Q, V2);
        const Jet W = column_step<D, Product>(a, ZQ, W1, b, Q, W2);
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

}  // namespace

template <int D>
TaylorJet<D> expand_potential(const Harmonics& harmonics, const double* position) {
  return expand<D, ExpandedProduct>(harmonics, position);
}

template <int D>
TaylorJet<D> expand_potential_reference(const Harmonics& harmonics, const double* position) {
  return expand<D, TableProduct>(harmonics, position);
}

template TaylorJet<1> expand_potential<1>(const Harmonics&, const double*);
template TaylorJet<2> expand_potential<2>(const Harmonics&, const double*);
template TaylorJet<3> expand_potential<3>(const Harmonics&, const double*);
template TaylorJet<1> expand_potential_reference<1>(const Harmonics&, const double*);
template TaylorJet<2> expand_potential_reference<2>(const Harmonics&, const double*);
template TaylorJet<3> expand_potential_reference<3>(const Harmonics&, const double*);

}  // namespace velmora
