"""Image operations: pixel tables, single channels and metadata rows."""
import json
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from PIL import Image

from tarvello.collection import image as img

SIG = "(image: 'Image.Image', {second}, max_pixels: 'int' = 500000, sample_step: 'Optional[int]' = None) -> 'pd.DataFrame'"


def test_contract(contract):
    contract(img, {
        "image_to_dataframe": SIG.format(second="color_format: 'str' = 'rgba'"),
        "extract_channel": SIG.format(second="channel: 'str' = 'gray'"),
        "image_metadata": "(image: 'Image.Image') -> 'pd.DataFrame'",
        "pd": None, "np": None, "Optional": None, "TYPE_CHECKING": None,
    })
    assert not hasattr(img, "Image")


@pytest.fixture
def small(tmp_path):
    """A 3 x 2 RGBA image read back from a PNG file: pixel (x, y) holds
    r = 10x + y, g = 100 + x, b = 200 + y, a = 50 + x + y."""
    data = np.zeros((2, 3, 4), dtype=np.uint8)
    for y in range(2):
        for x in range(3):
            data[y, x] = (10 * x + y, 100 + x, 200 + y, 50 + x + y)
    path = tmp_path / "small.png"
    Image.fromarray(data, "RGBA").save(path)
    with Image.open(path) as opened:
        opened.load()
        yield opened


XY = [(0, 0), (1, 0), (2, 0), (0, 1), (1, 1), (2, 1)]


@pytest.mark.parametrize("fmt", ["gray", "GRAY", "Gray"])
def test_grayscale_table(small, fmt):
    table = img.image_to_dataframe(small, color_format=fmt)
    assert list(table.columns) == ["x", "y", "channel", "value"]
    assert table.dtypes.tolist() == [np.int64, np.int64, object, np.uint8]
    assert list(zip(table.x, table.y)) == XY
    assert set(table.channel) == {"gray"}
    gray = np.asarray(small.convert("L"))
    assert table.value.tolist() == [gray[y, x] for x, y in XY]
    assert table.index.tolist() == list(range(6))


@pytest.mark.parametrize("fmt", ["rgba", "RGBA", "L", "grey", ""])
def test_colour_table_is_channel_major(small, fmt):
    table = img.image_to_dataframe(small, fmt)
    assert len(table) == 24
    assert table.channel.tolist() == [c for c in "rgba" for _ in range(6)]
    assert list(zip(table.x, table.y)) == XY * 4
    expected = {
        "r": [10 * x + y for x, y in XY], "g": [100 + x for x, y in XY],
        "b": [200 + y for x, y in XY], "a": [50 + x + y for x, y in XY],
    }
    for c, values in expected.items():
        assert table.value[table.channel == c].tolist() == values
        # one channel's table is that block of the colour table, renumbered
        block = table[table.channel == c].reset_index(drop=True)
        pd.testing.assert_frame_equal(img.extract_channel(small, c.upper()), block)


def test_gray_channel_equals_grayscale_table(small):
    pd.testing.assert_frame_equal(img.extract_channel(small),
                                  img.image_to_dataframe(small, "gray"))


def test_rgb_without_alpha_gets_opaque_alpha(tmp_path):
    path = tmp_path / "rgb.jpg"
    Image.new("RGB", (4, 3), (200, 10, 10)).save(path)
    with Image.open(path) as rgb:
        assert set(img.image_to_dataframe(rgb).query("channel == 'a'").value) == {255}
        assert set(img.extract_channel(rgb, "a").value) == {255}


RAMP_16 = np.arange(0, 65536, 257)  # 0, 257, ..., 65535: one step of 8 bits each

DEEP = [
    # mode, file it is read back from (None: made in memory), samples, expected 8-bit values
    ("I;16", "png", [0, 65535, 1000, 40000, 257, 32896], [0, 255, 4, 156, 1, 128]),
    ("I;16", "png", RAMP_16, np.arange(256)),
    ("I;16B", "tif", [0, 65535, 1000, 40000, 257, 32896], [0, 255, 4, 156, 1, 128]),
    ("I;16L", None, [0, 65535, 1000, 40000, 257, 32896], [0, 255, 4, 156, 1, 128]),
    ("I", "tif", [-2**31, 0, 1000, 40000, 65535, 2**24], [0, 0, 4, 156, 255, 255]),
    ("F", "tif", [0.25, 0.5, 0.75, 1.0, -0.5, 2.0, np.nan, 0.0], [64, 128, 191, 255, 0, 255, 0, 0]),
]


def _deep_image(tmp_path, mode, suffix, samples):
    dtype = {"I;16": "<u2", "I;16L": "<u2", "I;16B": ">u2", "I": "<i4", "F": "<f4"}[mode]
    data = np.asarray(samples).astype(dtype).reshape(2, -1)
    made = Image.frombytes(mode, (data.shape[1], 2), data.tobytes())
    if suffix is None:
        return made
    path = tmp_path / f"deep.{suffix}"
    made.save(path)
    opened = Image.open(path)
    opened.load()
    assert opened.mode == mode
    return opened


@pytest.mark.parametrize("mode, suffix, samples, expected", DEEP)
def test_deep_images_are_scaled_from_their_range_to_8_bits(tmp_path, mode, suffix, samples, expected):
    image = _deep_image(tmp_path, mode, suffix, samples)
    expected = np.asarray(expected, dtype=np.uint8)
    n = len(expected)
    gray = img.image_to_dataframe(image, "gray")
    assert gray.value.dtype == np.uint8 and gray.value.tolist() == expected.tolist()
    assert img.extract_channel(image).equals(gray)
    colour = img.image_to_dataframe(image)
    assert colour.value.tolist() == expected.tolist() * 3 + [255] * n
    for k, name in enumerate("rgba"):
        assert img.extract_channel(image, name).value.tolist() == colour.value[k * n:(k + 1) * n].tolist()
    assert img.image_to_dataframe(image, "gray", sample_step=2).value.tolist() == \
        expected.reshape(2, -1)[::2, ::2].ravel().tolist()
    assert image.mode == mode  # the image itself is left as it was


@pytest.mark.parametrize("mode", ["L", "P", "LA", "1", "RGB"])
def test_8_bit_images_give_what_their_conversion_gives(tmp_path, mode):
    rng = np.random.default_rng(4)
    source = Image.fromarray(rng.integers(0, 256, size=(5, 7, 3), dtype=np.uint8), "RGB")
    path = tmp_path / "eight.png"
    source.convert(mode).save(path)
    with Image.open(path) as image:
        image.load()
        gray = np.asarray(image.convert("L"))
        rgba = np.asarray(image.convert("RGBA"))
        assert img.image_to_dataframe(image, "gray").value.tolist() == gray.ravel().tolist()
        assert img.image_to_dataframe(image).value.tolist() == np.moveaxis(rgba, 2, 0).ravel().tolist()


@pytest.mark.parametrize("name", ["red", "rgb", "l", "R "])
def test_unknown_channel_is_key_error(small, name):
    with pytest.raises(KeyError) as caught:
        img.extract_channel(small, name)
    assert caught.value.args == (name.lower(),)


# (width, height, max_pixels, sample_step) -> grid step
STEPS = [
    (1000, 500, 500000, None, 1),      # exactly the budget
    (1999, 1000, 500000, None, 1),     # ratio 3.998, root 1.99 truncated
    (2000, 1000, 500000, None, 2),
    (4000, 3000, 500000, None, 4),     # root of 24 is 4.90
    (10, 10, 10, None, 3),             # root of 10 is 3.16
    (5, 5, 500000, 2, 2),              # an explicit step even on a small image
    (5, 5, 0, 2, 2),                   # ...with the budget ignored
    (5, 5, None, 1, 1),
    (5, 4, 500000, 9, 9),              # larger than both sides: one pixel
]


@pytest.mark.parametrize("w,h,budget,step,expected", STEPS)
def test_sampling_step(w, h, budget, step, expected):
    gray = Image.new("L", (w, h), 7)
    table = img.extract_channel(gray, "gray", budget, step)
    xs = np.arange(0, w, expected)
    ys = np.arange(0, h, expected)
    assert len(table) == len(xs) * len(ys)
    assert table.x.to_numpy().reshape(len(ys), len(xs)).tolist() == [xs.tolist()] * len(ys)
    assert table.y.to_numpy()[:: len(xs)].tolist() == ys.tolist()


def test_sampled_values_come_from_the_grid_pixels():
    data = np.arange(35, dtype=np.uint8).reshape(5, 7)
    table = img.image_to_dataframe(Image.fromarray(data, "L"), "gray", sample_step=2)
    assert sorted(set(table.x)) == [0, 2, 4, 6] and sorted(set(table.y)) == [0, 2, 4]
    assert table.value.tolist() == [data[y, x] for y, x in zip(table.y, table.x)]
    colour = img.image_to_dataframe(Image.fromarray(data, "L"), sample_step=2)
    assert len(colour) == 4 * 12


@pytest.mark.parametrize("step,error", [(0, ZeroDivisionError), (1.5, TypeError)])
def test_unusable_step_fails_in_numpy(small, step, error):
    with pytest.raises(error):
        img.image_to_dataframe(small, sample_step=step)


@pytest.mark.parametrize("budget,error", [(0, ZeroDivisionError), (-5, TypeError), ("x", TypeError)])
def test_unusable_budget_fails(small, budget, error):
    with pytest.raises(error):
        img.image_to_dataframe(small, max_pixels=budget)


def test_image_is_not_changed(small):
    before = small.tobytes(), small.mode
    img.image_to_dataframe(small)
    img.extract_channel(small, "b")
    assert (small.tobytes(), small.mode) == before


@pytest.mark.parametrize("mode,suffix,fmt,channels", [
    ("RGBA", "png", "PNG", 4), ("L", "png", "PNG", 1), ("RGB", "bmp", "BMP", 3)])
def test_metadata_of_file(tmp_path, mode, suffix, fmt, channels):
    path = tmp_path / f"pic.{suffix}"
    Image.new(mode, (7, 3)).save(path)
    with Image.open(path) as opened:
        meta = img.image_metadata(opened)
    assert meta.to_dict("records") == [
        {"width": 7, "height": 3, "channels": channels, "format": fmt, "mode": mode}]
    assert meta.index.tolist() == [0]


def test_metadata_of_memory_image():
    meta = img.image_metadata(image=Image.new("RGB", (2, 5)))
    assert meta.iloc[0].to_dict() == {"width": 2, "height": 5, "channels": 3,
                                      "format": "UNKNOWN", "mode": "RGB"}


def test_argument_errors(small):
    with pytest.raises(TypeError):
        img.image_to_dataframe()
    with pytest.raises(TypeError):
        img.image_to_dataframe(small, "rgba", 10, 1, 5)
    with pytest.raises(TypeError):
        img.image_metadata(small, colour="x")
    with pytest.raises(AttributeError):
        img.image_to_dataframe(small, color_format=3)


GUARD_SCRIPT = textwrap.dedent("""
    import builtins, contextlib, json
    from PIL import Image
    pic = Image.new("RGB", (3, 2), (1, 2, 3))
    # Pillow stays loaded for the image object, but importing it by name fails.
    real_import = builtins.__import__
    def blocked(name, globals=None, locals=None, fromlist=(), level=0):
        if level == 0 and name.partition(".")[0] == "PIL":
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return real_import(name, globals, locals, fromlist, level)
    builtins.__import__ = blocked
    from tarvello.collection import image as img
    out = {}
    for op in ("image_to_dataframe", "extract_channel", "image_metadata"):
        try:
            getattr(img, op)(pic)
        except Exception as e:
            out[op] = [type(e).__name__, str(e)]
    import tarvello._extras as extras
    extras.optional_dep = lambda: contextlib.suppress(ImportError)
    out["swallowed"] = [len(img.image_to_dataframe(pic)), len(img.extract_channel(pic)),
                        img.image_metadata(pic)["mode"][0]]
    print(json.dumps(out))
""")


def test_module_loads_and_guards_without_pillow():
    run = subprocess.run([sys.executable, "-c", GUARD_SCRIPT], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    for op in ("image_to_dataframe", "extract_channel", "image_metadata"):
        kind, message = out[op]
        assert kind in ("ImportError", "ModuleNotFoundError") and "'PIL'" in message
    # a guard that swallows the failure lets the image operations complete
    assert out["swallowed"] == [24, 6, "RGB"]
