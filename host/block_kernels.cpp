// Dense block kernels of the function interface. All arithmetic is Eigen's:
// element-wise assignment over strided views, and its product assignment
// (coefficient-based when k + r + c < 20, the blocked kernel otherwise).

#include "host/operations.hpp"

namespace velmora::host {

void scale_block(OutMatrix& M, double s) { M *= s; }
void assign_block(OutMatrix& M, const OutMatrix& N) { M = N; }
void add_block(OutMatrix& M, const OutMatrix& N) { M += N; }
void subtract_block(OutMatrix& M, const OutMatrix& N) { M -= N; }

// Without noalias() Eigen forms the product in a temporary first.
void assign_product_buffered(OutMatrix& M, const LeftMatrix& A, const OutMatrix& B) { M = A * B; }
void add_product_buffered(OutMatrix& M, const LeftMatrix& A, const OutMatrix& B) { M += A * B; }
void subtract_product_buffered(OutMatrix& M, const LeftMatrix& A, const OutMatrix& B) {
  M -= A * B;
}

void assign_product(OutMatrix& M, const LeftMatrix& A, const OutMatrix& B) { M.noalias() = A * B; }
void add_product(OutMatrix& M, const LeftMatrix& A, const OutMatrix& B) { M.noalias() += A * B; }
void subtract_product(OutMatrix& M, const LeftMatrix& A, const OutMatrix& B) {
  M.noalias() -= A * B;
}

}  // namespace velmora::host
