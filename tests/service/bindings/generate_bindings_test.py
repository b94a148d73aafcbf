"""The reader generator: its checks of a description, and the totals of every model's reader family."""

import contextlib
import io
import os
import pathlib
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

BINDINGS = pathlib.Path(os.environ.get("KORVANE_BINDINGS_DIR", pathlib.Path(__file__).parents[3] / "service/bindings"))
sys.path.insert(0, str(BINDINGS))
import generate_bindings as gen  # noqa: E402

# classes, interfaces, child reads, leaf reads, writes; for the families known only by the operations of each
# interface (Sorvan, Tavrel, Vintor, Ulmera), the sums of those. The sizes of these models' families are known
# from elsewhere; a model added since has none to be held against.
KNOWN_TOTALS = {
    "Wexal": (20, 20, 25, 51, 51),
    "Yastel": (28, 28, 41, 110, 110),
    "Orvik": (1, 1, 0, 25, 25),
    "Peltra": (1, 1, 0, 30, 30),
    "Quillon": (16, 16, 36, 57, 57),
    "Rasmet": (24, 24, 37, 69, 69),
    "Sorvan": (24, 24, 43, 69, 69),
    "Tavrel": (30, 30, 43, 119, 119),
    "Vintor": (56, 56, 55, 304, 304),
    "Ulmera": (61, 61, 60, 324, 324),
}


class Totals(unittest.TestCase):
    def test_every_known_model_has_its_known_size(self):
        described = {p.stem for p in (BINDINGS / "models").glob("*.tree")}
        self.assertLessEqual(set(KNOWN_TOTALS), described, "a known model lost its description")
        for model, expected in KNOWN_TOTALS.items():
            with self.subTest(model=model):
                path = BINDINGS / "models" / f"{model}.tree"
                totals = gen.parse(path.read_text(), path.name).totals()
                self.assertEqual(tuple(totals.values()), expected)

    def test_generation_prints_the_totals(self):
        with tempfile.TemporaryDirectory() as out:
            stdout = io.StringIO()
            with contextlib.redirect_stdout(stdout):
                self.assertEqual(gen.main([str(BINDINGS / "models" / "Wexal.tree"), "-o", out]), 0)
            self.assertEqual(stdout.getvalue(),
                             "Wexal: 20 classes, 20 interfaces, 25 child reads, 51 leaf reads, 51 writes\n")
            self.assertTrue((pathlib.Path(out) / "Controllers.Wexal.h").exists())
            self.assertTrue((pathlib.Path(out) / "Controllers.Wexal.cpp").exists())


def described_paths(model):
    """Every element of the model's document, as its path from the root, in document order."""
    classes = {c.name: c for c in model.classes}

    def walk(cls, path):
        for child in cls.children:
            yield f"{path}/{child.name}"
            if child.kind == "element":
                yield from walk(classes[child.cls], f"{path}/{child.name}")

    root = model.classes[0]
    return [root.name, *walk(root, root.name)]


def document_paths(element, path=""):
    path = f"{path}/{element.tag}" if path else element.tag
    return [path] + [p for child in element for p in document_paths(child, path)]


class Templates(unittest.TestCase):
    # A model's template document, beside its tree, holds every element of the model's document once, in the order
    # the devices send them; the description must list the same elements in the same order (the channel leaves of
    # Vintor and Ulmera differ).
    def test_every_description_follows_its_document(self):
        for path in sorted((BINDINGS / "models").glob("*.tree")):
            model = path.stem
            with self.subTest(model=model):
                described = described_paths(gen.parse(path.read_text(), path.name))
                sent = document_paths(ET.parse(BINDINGS / "models" / f"{model}.template.xml").getroot())
                self.assertEqual(len(sent), len(set(sent)), "an element stands twice in the template")
                self.assertEqual(described, sent)


GOOD = """
model Demo get-aliases
Monitor  : Info/ S/ flag count:int code:strict
Info     : Name
S        : S1..S3/ Sx/S1
S1..S3   : value item1/
Item1    : value
"""


class Description(unittest.TestCase):
    def test_a_good_description(self):
        model = gen.parse(GOOD)
        self.assertEqual([c.name for c in model.classes], ["Monitor", "Info", "S", "S1", "S2", "S3", "Item1"])
        self.assertEqual(model.totals(), {"classes": 7, "interfaces": 7, "child reads": 9, "leaf reads": 8,
                                          "writes": 8})
        header = gen.generate_header(model, "Demo.tree")
        self.assertIn("class IXMLDemoSn : public TXMLNode {", header)
        self.assertIn("class IXMLDemoS2 : public IXMLDemoSn {};", header)
        self.assertIn("  IXMLDemoS1& Sx();", header)
        self.assertIn("  std::int32_t count();", header)
        self.assertIn("  std::string Get_flag() { return flag(); }", header)
        self.assertIn("  void Set_count(std::int32_t value);", header)
        # The readers by the names a document reader asks for: the root and each family once, no single class.
        traits = header[header.index("struct TXMLDemoBinding {"):]
        self.assertIn('  static constexpr std::string_view Name = "Demo";', traits)
        self.assertIn("  using Root = TXMLDemoMonitor;", traits)
        self.assertIn("  using Monitor = IXMLDemoMonitor;", traits)
        self.assertEqual(traits.count("  using Sn = IXMLDemoSn;"), 1)
        self.assertNotIn("Info", traits)
        source = gen.generate_source(model, "Demo.tree")
        self.assertIn('std::string IXMLDemoMonitor::code() { return ReadStrictString("code"); }', source)
        self.assertIn('  RegisterChildNode("Sx", &NewNode<TXMLDemoS1>);', source)
        self.assertEqual(source.count("IXMLDemoSn::value()"), 1)  # the family's operations exist once

    def test_mistakes_are_refused(self):
        cases = {
            "no model line": ("Monitor : a", "must start with a model line"),
            "second model": ("model A\nmodel B\nMonitor : a", "second model line"),
            "duplicate class": ("model A\nMonitor : B/\nB : x\nB : y", "'B' is already declared"),
            "duplicate in run": ("model A\nMonitor : S/\nS : S1..S2/\nS1..S2 : x\nS2 : y", "'S2' is already declared"),
            "duplicate child": ("model A\nMonitor : a b a", "element 'a' twice"),
            "leaf and element": ("model A\nMonitor : B/ B\nB : x", "element 'B' twice"),
            "unknown class": ("model A\nMonitor : B/", "unknown class 'B'"),
            "unused class": ("model A\nMonitor : a\nB : x", "'B' is no child"),
            "root as child": ("model A\nMonitor : B/\nB : Monitor/", "root class 'Monitor' is used"),
            "root as run": ("model A\nM1..M2 : a", "root class cannot be a numbered run"),
            "keyword": ("model A\nMonitor : class", "'class' is no valid element name"),
            "bad name": ("model A\nMonitor : a-b", "'a-b' is no valid element name"),
            "operation prefix": ("model A\nMonitor : Set_a", "collides with the operation names"),
            "node member": ("model A\nMonitor : Text", "hides a member of the node base"),
            "unknown kind": ("model A\nMonitor : a:float", "unknown leaf kind 'float'"),
            "descending run": ("model A\nMonitor : S/\nS : S3..S1/", "must ascend"),
            "mixed run": ("model A\nMonitor : S/\nS : S1..T3/", "bad numbered run"),
            "run with class": ("model A\nMonitor : S/\nS : S1..S2/X", "takes the classes of its own names"),
            "no children": ("model A\nMonitor :", "has no children"),
            "no colon": ("model A\nMonitor a", "expected '<Class> : <children>'"),
        }
        for name, (text, message) in cases.items():
            with self.subTest(name):
                with self.assertRaises(gen.DescriptionError) as raised:
                    gen.parse(text)
                self.assertIn(message, str(raised.exception))

    def test_a_refused_description_generates_nothing(self):
        with tempfile.TemporaryDirectory() as folder:
            description = pathlib.Path(folder) / "A.tree"
            description.write_text("model A\nMonitor : a a\n")
            stderr = io.StringIO()
            with contextlib.redirect_stderr(stderr):
                self.assertEqual(gen.main([str(description), "-o", str(pathlib.Path(folder) / "out")]), 1)
            self.assertIn("element 'a' twice", stderr.getvalue())
            self.assertFalse((pathlib.Path(folder) / "out").exists())


if __name__ == "__main__":
    unittest.main()
