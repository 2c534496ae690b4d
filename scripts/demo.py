"""A short tour of quorvale's tensors: build, fill, read back, print."""
import _quorvale as q

grid = q.from_list([[1, 2, 3], [4, 5, 6]])
print("from_list([[1, 2, 3], [4, 5, 6]]) ->", grid.dims, "length", grid.length)
grid.set(1, 2, 0.1)
print("after set(1, 2, 0.1), get(1, 2) =", grid.get(1, 2))
print(repr(grid))
print("Tensor(2, 3, 4).dims =", q.Tensor(2, 3, 4).dims)
