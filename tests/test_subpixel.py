"""Sub-pixel edge positions and edge chains: edge_points against a NumPy float32 reference of
the rule that quorvale.detector.subpixel states, bit for bit, on every instruction set and
number of threads; the chains a disc and a step give."""
import doctest
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import quorvale
import reference_canny as ref
from quorvale import _native
from scenes import same_bits, scene

F32 = np.float32
TESTS = Path(__file__).parent


def responses(blurred):
    """gx and gy of every pixel with a whole 3x3 window, the terms added in the order the rule
    states (the row kernels' order)."""
    b = blurred
    a, bb, c = b[:-2, :-2], b[:-2, 1:-1], b[:-2, 2:]
    d, f = b[1:-1, :-2], b[1:-1, 2:]
    g, h, i = b[2:, :-2], b[2:, 1:-1], b[2:, 2:]
    with np.errstate(invalid="ignore", over="ignore"):
        gx = ((((c - a) - (d + d)) + (f + f)) - g) + i
        gy = (((((-a) - (bb + bb)) - c) + g) + (h + h)) + i
    return gx, gy


def logarithm(x):
    bits = x.astype(F32).view(np.uint32)
    e = (bits >> 23).astype(np.int32) - 127
    m = ((bits & np.uint32(0x007FFFFF)) | np.uint32(0x3F800000)).view(F32)
    big = m >= F32(1.41421356)
    m = np.where(big, m * F32(0.5), m)
    e = e + big
    s = (m - F32(1)) / (m + F32(1))
    z = s * s
    series = F32(1) + z * (F32(0.33333334) + z * (F32(0.2) + z * (F32(0.14285715) + z * F32(0.11111111))))
    return e.astype(F32) * F32(0.69314718) + (s + s) * series


def vertex(behind, centre, ahead):
    curvature = (behind + ahead) - (centre + centre)
    peaked = curvature < 0
    q = np.where(peaked, (behind - ahead) / np.where(peaked, curvature + curvature, F32(1)), F32(0))
    return np.clip(q, F32(-1), F32(1)).astype(F32)


def reference_points(picture, low, high, blur, border="reflect", suppression="gradient"):
    """The rule of quorvale.detector.subpixel, in NumPy float32, at the edge pixels of canny's map."""
    edges = quorvale.canny(picture, low, high, blur, border=border, suppression=suppression, size="valid",
                           dtype=bool)
    picture = np.asarray(picture, F32)
    # Blurred values and magnitudes around every map pixel, with two pixels more on each side.
    first = 0 if border == "reflect" else 2 * blur + 1
    seen = ref.extended(picture, blur) if border == "reflect" else picture
    blurred = ref.gaussian_blur(seen, blur)
    # Index k of gx, gy and the magnitudes is picture pixel k + 1 + 2*blur (less the border's
    # 2*blur + 2 when extended): map pixel r is index r + shift.
    shift = 1 if border == "reflect" else first - 1 - 2 * blur
    gx, gy = responses(blurred)
    with np.errstate(invalid="ignore", over="ignore"):
        magnitude = np.sqrt(gy * gy + gx * gx)
    rows, cols = np.nonzero(edges)
    # gx, gy and magnitude index k is blurred index k + 1; map pixel (r, c) is at index r + shift.
    R, C = rows + shift, cols + shift
    X, Y = gx[R, C], gy[R, C]
    ax, ay = np.abs(X), np.abs(Y)
    M = lambda dr, dc: magnitude[R + dr, C + dc]  # noqa: E731
    across_columns = (ax >= ay) & (ax > 0)
    across_rows = ay > ax
    with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
        sx_c, sy_c = np.where(X > 0, 1, -1), np.where(Y >= 0, 1, -1)
        sy_r, sx_r = np.where(Y > 0, 1, -1), np.where(X >= 0, 1, -1)
        k_c, k_r = ay / ax, ax / ay
        centre = M(0, 0)
        near, far = M(0, sx_c), M(sy_c, sx_c)
        ahead_c = near + k_c * (far - near)
        near, far = M(0, -sx_c), M(-sy_c, -sx_c)
        behind_c = near + k_c * (far - near)
        near, far = M(sy_r, 0), M(sy_r, sx_r)
        ahead_r = near + k_r * (far - near)
        near, far = M(-sy_r, 0), M(-sy_r, -sx_r)
        behind_r = near + k_r * (far - near)
        ahead = np.where(across_columns, ahead_c, ahead_r)
        behind = np.where(across_columns, behind_c, behind_r)
        top = F32(3.40282347e38)
        small = F32(1.17549435e-38)
        logs = (behind >= small) & (centre >= small) & (ahead >= small) & (behind <= top) & (centre <= top) & (ahead <= top)
        q = np.where(logs, vertex(logarithm(behind), logarithm(centre), logarithm(ahead)), vertex(behind, centre, ahead))
        q = np.where(across_columns | across_rows, q, F32(0))
        length = np.where(across_columns, ax, ay)
        step_r = np.where(across_columns | across_rows, Y / length, F32(0))
        step_c = np.where(across_columns | across_rows, X / length, F32(0))
        dr, dc = q * step_r, q * step_c
        moved = (np.abs(dr) <= 1.5) & (np.abs(dc) <= 1.5)
        dr, dc = np.where(moved, dr, F32(0)), np.where(moved, dc, F32(0))
        length = np.sqrt(Y * Y + X * X)
        normal = (length > 0) & (length <= top)
        nr = np.where(normal, Y / np.where(normal, length, F32(1)), F32(0))
        nc = np.where(normal, X / np.where(normal, length, F32(1)), F32(0))
    dr, dc = refined(rows, cols, dr.astype(F32), dc.astype(F32), nr.astype(F32), nc.astype(F32), blur)
    points = np.stack([(rows + first).astype(F32) + dr, (cols + first).astype(F32) + dc], axis=1)
    return points.astype(F32)


def refined(rows, cols, dr, dc, nr, nc, blur):
    """The refined offsets of the located edge pixels (rows, cols): offsets (dr, dc), unit
    gradients (nr, nc); every neighbour in the order of the rule, row by row, left to right."""
    reach = 5
    grids = {}
    shape = (rows.max() + 1 + 2 * reach, cols.max() + 1 + 2 * reach)
    for name, values in (("dr", dr), ("dc", dc), ("nr", nr), ("nc", nc)):
        grids[name] = np.zeros(shape, F32)
        grids[name][rows + reach, cols + reach] = values
    here = np.zeros(shape, bool)
    here[rows + reach, cols + reach] = True
    tr, tc = -nc, nr

    def neighbours(within):
        for dy in range(-within, within + 1):
            for dx in range(-within, within + 1):
                at = (rows + reach + dy, cols + reach + dx)
                q = {name: grid[at] for name, grid in grids.items()}
                same = here[at] & (q["nr"] * nr + q["nc"] * nc >= F32(0.85))
                along_r = (F32(dy) + q["dr"]) - dr
                along_c = (F32(dx) + q["dc"]) - dc
                yield dy, dx, same, q, tr * along_r + tc * along_c, nr * along_r + nc * along_c

    zero = np.zeros(len(rows), F32)
    suu, sus = zero.copy(), zero.copy()
    with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
        for dy, dx, same, q, u, _ in neighbours(reach):
            w = F32(reach + 1 - max(abs(dy), abs(dx))) / F32(reach + 1)
            s = -(q["nr"] * tr + q["nc"] * tc)
            suu = suu + np.where(same, (w * u) * u, F32(0))
            sus = sus + np.where(same, (w * u) * s, F32(0))
        kappa = np.where(suu > 0, sus / np.where(suu > 0, suu, F32(1)), F32(0))
        half = F32(0.5) * kappa
        sn, su, suu, sv, suv = (zero.copy() for _ in range(5))
        for _, _, same, _, u, across in neighbours(2):
            uu = u * u
            v = across - half * uu
            keep = same & (v >= F32(-2)) & (v <= F32(2))
            sn = sn + np.where(keep, F32(1), F32(0))
            su = su + np.where(keep, u, F32(0))
            suu = suu + np.where(keep, uu, F32(0))
            sv = sv + np.where(keep, v, F32(0))
            suv = suv + np.where(keep, u * v, F32(0))
        det = sn * suu - su * su
        steep = (det > F32(1e-3)) | (det < F32(-1e-3))
        across = np.where(steep, (sv * suu - su * suv) / np.where(steep, det, F32(1)),
                          sv / np.where(sn > 0, sn, F32(1)))
        across = np.where(sn > 0, across, F32(0))
        ax, ay = np.abs(nc), np.abs(nr)
        k = np.minimum(ax, ay) / np.where(np.maximum(ax, ay) > 0, np.maximum(ax, ay), F32(1))
        c = F32(16 * blur + 7) / F32(24) + F32(0.3) * (k * (F32(2) - k))
        shift = across - c * kappa
        r, q = dr + shift * nr, dc + shift * nc
    moved = ((nr != 0) | (nc != 0)) & (r >= F32(-1.5)) & (r <= F32(1.5)) & (q >= F32(-1.5)) & (q <= F32(1.5))
    return np.where(moved, r, dr).astype(F32), np.where(moved, q, dc).astype(F32)


def disc(side=48, radius=15.3, centre=(23.4, 24.7), contrast=100.0, noise=0.0, seed=0):
    y, x = np.mgrid[:side, :side]
    picture = 50 + contrast * (np.hypot(y - centre[0], x - centre[1]) < radius)
    picture = picture + np.random.default_rng(seed).normal(0, noise, picture.shape)
    return np.clip(np.rint(picture), 0, 255).astype(np.uint8)


def step(angle, side=32, offset=0.3):
    y, x = np.mgrid[:side, :side]
    across = (y - side / 2) * np.sin(np.radians(angle)) + (x - side / 2 - offset) * np.cos(np.radians(angle))
    return np.where(across > 0, 180, 40).astype(np.uint8)


def nan_near_edge():
    picture = step(20).astype(F32)
    picture[5, 3] = np.nan
    picture[20, 25] = np.nan
    return picture


def ramp():
    """A ramp: every magnitude across it equal, a plateau that suppression='any' keeps."""
    return np.tile(np.arange(24, dtype=F32) * F32(3), (20, 1))


# (picture, low, high, blur, border, suppression): every direction sector and both signs of
# each (a disc; steps at angles around the circle), float and byte pictures, near-plateaus
# (a ramp), NaN.
CASES = {
    "disc": (disc(), 20, 60, 1, "reflect", "gradient"),
    "noisy disc, 2 blurs": (disc(noise=5, seed=3), 20, 60, 2, "reflect", "gradient"),
    "dark disc, no border": (255 - disc(noise=2), 20, 60, 1, "none", "gradient"),
    "noisy scene, suppression any": (scene(), 20, 60, 1, "reflect", "any"),
    "float disc": (disc(noise=3).astype(F32) / F32(7), 20, 60, 1, "reflect", "gradient"),
    **{f"step at {angle} degrees": (step(angle), 20, 60, 1, "reflect", "gradient")
       for angle in (0, 15, 30, 45, 60, 90, 120, 135, 165, 180, 210, 225, 270, 315)},
    "ramp plateau": (ramp(), 1, 1, 1, "none", "any"),
    "NaN pixels": (nan_near_edge(), 20, 60, 1, "reflect", "gradient"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_positions_follow_the_stated_rule_bit_for_bit(name):
    picture, low, high, blur, border, suppression = CASES[name]
    points = quorvale.edge_points(picture, low, high, blur, border=border, suppression=suppression)
    expected = reference_points(picture, low, high, blur, border, suppression)
    assert len(points) > 0
    assert points.dtype == np.float32 and points.shape == expected.shape
    assert same_bits(points, expected)


LOCATED = np.zeros((3, 4), F32)


@pytest.mark.parametrize("pixels, located, first, end, message", [
    ([[0, 5], [0, 3], [1, 0]], LOCATED, 0, 3, "row-major order, each once"),
    ([[0, 5], [0, 5], [1, 0]], LOCATED, 0, 3, "row-major order, each once"),
    ([[0, 5], [2**31, 0], [2**40, 0]], LOCATED, 0, 3, "beyond"),
    ([[0, 5], [0, 6], [1, 0]], LOCATED[:2], 0, 2, "expected pixels"),
    ([[0, 5], [0, 6], [1, 0]], LOCATED, 2, 4, "within the points"),
], ids=["unordered", "repeated", "far beyond any picture", "shapes differ", "range beyond the points"])
def test_refinement_refuses_points_it_cannot_read(pixels, located, first, end, message):
    with pytest.raises(ValueError, match=message):
        _native.refine_points(np.array(pixels, np.int64), located, 1, first, end)


def test_one_point_per_edge_pixel_in_row_major_order_near_its_centre():
    picture = disc(noise=2)
    edges = quorvale.canny(picture, 20, 60, dtype=bool)
    points = quorvale.edge_points(picture, 20, 60)
    centres = np.argwhere(edges)
    assert points.shape == centres.shape
    assert np.all(np.abs(points - centres) <= 1.5)


def test_a_nan_gives_finite_positions():
    points = quorvale.edge_points(nan_near_edge(), 20, 60)
    assert len(points) > 0 and np.all(np.isfinite(points))


def test_a_disc_lies_within_hundredths_of_its_circle():
    centre, radius = (30.37, 31.81), 20.3
    y, x = np.mgrid[:64, :64]
    # Each pixel the share of its 16x16 samples inside the circle.
    offsets = (np.arange(16) + 0.5) / 16 - 0.5
    sy, sx = np.meshgrid(offsets, offsets, indexing="ij")
    inside = np.hypot(y[..., None, None] + sy - centre[0], x[..., None, None] + sx - centre[1]) < radius
    picture = np.rint(50 + 100 * inside.mean(axis=(2, 3))).astype(np.uint8)
    points = quorvale.edge_points(picture, 40, 90)
    centres = np.argwhere(quorvale.canny(picture, 40, 90, dtype=bool))
    error = np.abs(np.hypot(points[:, 0] - centre[0], points[:, 1] - centre[1]) - radius)
    pixel_error = np.abs(np.hypot(centres[:, 0] - centre[0], centres[:, 1] - centre[1]) - radius)
    assert error.mean() < 0.06 < pixel_error.mean() / 4


@pytest.mark.parametrize("call", ["edge_points", "edge_chains"])
def test_defaults_choose_as_canny_does(call):
    picture = scene(64, 80, seed=4)
    result = getattr(quorvale, call)(picture)
    edges = quorvale.canny(picture, dtype=bool)
    count = len(result) if call == "edge_points" else None
    if call == "edge_points":
        assert count == np.count_nonzero(edges)
    else:
        assert all(isinstance(chain, quorvale.EdgeChain) for chain in result)


def test_the_same_bits_on_any_number_of_threads():
    picture = scene(150, 170, seed=7, noise=8)
    one = quorvale.edge_points(picture, 10, 30, threads=1)
    assert same_bits(quorvale.edge_points(picture, 10, 30, threads=2), one)
    assert same_bits(quorvale.edge_points(picture, 10, 30, threads=3), one)


CHILD = """
import sys
import numpy as np
import quorvale
from quorvale import _native
sys.path.insert(0, {tests!r})
from scenes import scene
picture = scene(150, 170, seed=7, noise=8)
np.savez(sys.argv[1], isa=_native.isa(), bytes=quorvale.edge_points(picture, 10, 30),
         floats=quorvale.edge_points(picture.astype(np.float32) * np.float32(0.37), 10, 30, blur=2))
"""


@pytest.mark.parametrize("isa", ["avx512", "avx2", "portable"])
def test_the_same_bits_on_every_instruction_set(isa, tmp_path):
    if isa not in _native.runnable_isas():
        pytest.skip(f"this CPU does not run {isa}")
    saved = tmp_path / "points.npz"
    run = subprocess.run([sys.executable, "-c", CHILD.format(tests=str(TESTS)), str(saved)],
                         env={**os.environ, "QUORVALE_ISA": isa}, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    picture = scene(150, 170, seed=7, noise=8)
    with np.load(saved) as results:
        assert str(results["isa"]) == isa
        assert same_bits(results["bytes"], quorvale.edge_points(picture, 10, 30))
        assert same_bits(results["floats"],
                         quorvale.edge_points(picture.astype(np.float32) * np.float32(0.37), 10, 30, blur=2))


def test_a_disc_gives_one_closed_chain_of_all_its_points():
    picture = disc(noise=2)
    chains = quorvale.edge_chains(picture, 20, 60)
    assert len(chains) == 1
    points, closed = chains[0]
    assert closed
    assert points.dtype == np.float32
    expected = quorvale.edge_points(picture, 20, 60)
    assert sorted(map(tuple, points.tolist())) == sorted(map(tuple, expected.tolist()))
    steps = np.hypot(*np.diff(np.vstack([points, points[:1]]), axis=0).T)
    assert steps.max() < 2.5


def test_a_step_across_the_picture_gives_one_open_chain_from_end_to_end():
    # An edge from column 0 to 31 that moves down a row on its way: the end first in row-major
    # order, at column 31, starts the chain.
    edges = quorvale.canny(step(90), 20, 60, dtype=bool)
    assert len(np.unique(np.nonzero(edges)[0])) == 2
    chains = quorvale.edge_chains(step(90), 20, 60)
    assert len(chains) == 1
    points, closed = chains[0]
    assert not closed
    assert np.array_equal(np.rint(points[:, 1]), np.arange(31, -1, -1))


def test_junctions_end_the_chains_that_meet_there():
    # Three bright bars meeting: the edge map has junction pixels.
    picture = np.full((40, 40), 40, np.uint8)
    picture[18:22, :] = 200
    picture[:, 18:22] = 200
    chains = quorvale.edge_chains(picture, 20, 60)
    points = quorvale.edge_points(picture, 20, 60)
    linked = np.vstack([chain.points for chain in chains])
    assert {tuple(p) for p in linked.tolist()} == {tuple(p) for p in points.tolist()}
    assert len(linked) >= len(points)
    assert not any(chain.closed for chain in chains)


@pytest.mark.parametrize("function", [quorvale.edge_points, quorvale.edge_chains])
def test_the_docstring_example_runs(function):
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    report = []
    for test in doctest.DocTestFinder().find(function, function.__name__):
        runner.run(test, out=report.append)
    assert runner.failures == 0 and runner.tries > 0, "".join(report)


@pytest.mark.parametrize("arguments, message", [
    (dict(low=10), "low and high go together"),
    (dict(low=10, high=300), "thresholds must satisfy 0 <= low <= high <= 255"),
    (dict(suppression="sideways"), "suppression must be 'gradient' or 'any', got 'sideways'"),
    (dict(border="wrap"), "border must be 'reflect' or 'none', got 'wrap'"),
])
def test_arguments_are_checked_as_canny_checks_them(arguments, message):
    with pytest.raises(ValueError, match=message):
        quorvale.edge_points(disc(), **arguments)


def test_the_command_line_writes_chains_as_geojson_and_svg(tmp_path):
    picture = tmp_path / "disc.png"
    from PIL import Image
    Image.fromarray(disc(noise=2)).save(picture)
    run = subprocess.run([sys.executable, "-m", "quorvale", "edges", str(picture), "-o", str(tmp_path / "out"),
                          "--low", "20", "--high", "60", "--chains", "--chains-svg"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    import json
    collection = json.loads((tmp_path / "out" / "disc_chains.geojson").read_text())
    assert collection["type"] == "FeatureCollection"
    (feature,) = collection["features"]
    coordinates = np.array(feature["geometry"]["coordinates"])
    assert feature["geometry"]["type"] == "LineString" and feature["properties"]["closed"]
    assert np.array_equal(coordinates[0], coordinates[-1])  # closed: ends where it starts
    (chain,) = quorvale.edge_chains(disc(noise=2), 20, 60)
    assert np.array_equal(coordinates[:-1], chain.points[:, ::-1].astype(np.float64))  # (x, y) = (column, row)
    svg = (tmp_path / "out" / "disc_chains.svg").read_text()
    assert svg.startswith("<svg") and svg.count("<polygon") == 1
