#!/usr/bin/env python3
"""Generates the typed status-document readers of one model from its element tree (models/<Model>.tree).

The description, one line per reader class:

    model <Model> [get-aliases]
    <Class>[..<LastClass>] : <child> <child> ...

An indented line continues the line before it. The first class line is the root; its element is named like its class ("Monitor"). A numbered run of classes
(S1..S8) declares alike members of a family: distinct classes and interfaces that share one list of operations.
Children, in document order:

    name          string leaf (empty text for an empty or missing element)
    name:strict   strict string leaf (raises for an empty or missing element)
    name:int      32-bit integer leaf
    name/         element read through the class named like it, first letter in capitals (item1/ -> Item1)
    name/Class    element read through Class
    S1..S8/       a numbered run of elements, each read through the class of its own name

"get-aliases" adds Get_<element> beside every read operation. Writes are Set_<element>, leaves only.

Output: Controllers.<Model>.h and Controllers.<Model>.cpp in the output folder; the header ends with
TXML<Model>Binding, which names the root reader and the interfaces of the root and of each family. The totals of
the model (classes, interfaces, child reads, leaf reads, writes) are printed.
"""

import argparse
import pathlib
import re
import sys

IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
RUN = re.compile(r"^([A-Za-z_][A-Za-z_]*?)(\d+)\.\.([A-Za-z_][A-Za-z_]*?)(\d+)$")
LEAF_KINDS = {"": "string", "strict": "strict", "int": "int"}

CPP_KEYWORDS = set(
    """alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t char32_t
    class compl concept const consteval constexpr constinit const_cast continue co_await co_return co_yield
    decltype default delete do double dynamic_cast else enum explicit export extern false float for friend goto
    if inline int long mutable namespace new noexcept not not_eq nullptr operator or or_eq private protected
    public register reinterpret_cast requires return short signed sizeof static static_assert static_cast struct
    switch template this thread_local throw true try typedef typeid typename union unsigned using virtual void
    volatile wchar_t while xor xor_eq""".split()
)
# Members of the node base class that an operation must not hide.
NODE_MEMBERS = set(
    """NodeType NodeName LocalName OwnerDocument ChildNodes Text NodeValue SetNodeValue ReadString
    ReadStrictString ReadInteger WriteString WriteInteger AfterConstruction RegisterChildNode ReadChild
    GetMonitor LoadMonitor NewMonitor""".split()
)


class DescriptionError(Exception):
    pass


class Child:
    def __init__(self, name, kind, cls=None):
        self.name = name  # element name
        self.kind = kind  # "element" or a leaf kind
        self.cls = cls  # class of an element child


class ReaderClass:
    def __init__(self, name, family, children, line):
        self.name = name
        self.family = family  # name of the shared operations, for members of a numbered run
        self.children = children
        self.line = line

    @property
    def elements(self):
        return [c for c in self.children if c.kind == "element"]

    @property
    def leaves(self):
        return [c for c in self.children if c.kind != "element"]


class Model:
    def __init__(self, name, get_aliases):
        self.name = name
        self.get_aliases = get_aliases
        self.classes = []  # in description order; the first is the root

    def totals(self):
        return {
            "classes": len(self.classes),
            "interfaces": len(self.classes),
            "child reads": sum(len(c.elements) for c in self.classes),
            "leaf reads": sum(len(c.leaves) for c in self.classes),
            "writes": sum(len(c.leaves) for c in self.classes),
        }


def expand_run(text, where):
    """S1..S8 -> [S1, ..., S8]; anything else -> [text]."""
    if ".." not in text:
        return [text]
    match = RUN.match(text)
    if not match or match.group(1) != match.group(3):
        raise DescriptionError(f"{where}: bad numbered run '{text}'")
    first, last = int(match.group(2)), int(match.group(4))
    if first >= last:
        raise DescriptionError(f"{where}: numbered run '{text}' must ascend")
    return [f"{match.group(1)}{n}" for n in range(first, last + 1)]


def check_identifier(name, what, where):
    if not IDENT.match(name) or name in CPP_KEYWORDS:
        raise DescriptionError(f"{where}: '{name}' is no valid {what} name")
    if name.startswith(("Get_", "Set_")):
        raise DescriptionError(f"{where}: {what} name '{name}' collides with the operation names")
    if name in NODE_MEMBERS:
        raise DescriptionError(f"{where}: {what} name '{name}' hides a member of the node base")


def parse_child(token, where):
    if "/" in token:
        name, _, cls = token.partition("/")
        names = expand_run(name, where)
        if cls and len(names) > 1:
            raise DescriptionError(f"{where}: a numbered run '{token}' takes the classes of its own names")
        result = []
        for n in names:
            check_identifier(n, "element", where)
            c = cls or n[0].upper() + n[1:]
            check_identifier(c, "class", where)
            result.append(Child(n, "element", c))
        return result
    name, _, kind = token.partition(":")
    if kind not in LEAF_KINDS:
        raise DescriptionError(f"{where}: unknown leaf kind '{kind}' of '{name}'")
    check_identifier(name, "element", where)
    return [Child(name, LEAF_KINDS[kind])]


def logical_lines(text):
    """(line number, text) without comments; an indented line continues the line before it."""
    lines = []
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0]
        if not line.strip():
            continue
        if line[0].isspace() and lines:
            lines[-1] = (lines[-1][0], lines[-1][1] + " " + line.strip())
        else:
            lines.append((number, line.strip()))
    return lines


def parse(text, source="<description>"):
    model = None
    seen = {}
    for number, line in logical_lines(text):
        where = f"{source}:{number}"
        if line.startswith("model "):
            if model is not None:
                raise DescriptionError(f"{where}: second model line")
            words = line.split()
            if len(words) not in (2, 3) or (len(words) == 3 and words[2] != "get-aliases"):
                raise DescriptionError(f"{where}: expected 'model <Name> [get-aliases]'")
            check_identifier(words[1], "model", where)
            model = Model(words[1], len(words) == 3)
            continue
        if model is None:
            raise DescriptionError(f"{where}: the description must start with a model line")
        head, sep, rest = line.partition(":")
        if not sep:
            raise DescriptionError(f"{where}: expected '<Class> : <children>'")
        head = head.strip()
        names = expand_run(head, where)
        children = []
        for token in rest.split():
            children.extend(parse_child(token, where))
        if not children:
            raise DescriptionError(f"{where}: class '{head}' has no children")
        ops = {}
        for child in children:
            if child.name in ops:
                raise DescriptionError(f"{where}: element '{child.name}' twice under '{head}'")
            ops[child.name] = child
        family = None
        if len(names) > 1:
            family = re.sub(r"\d+$", "", names[0]) + "n"
            check_identifier(family, "class", where)
            if family in seen:
                raise DescriptionError(f"{where}: family '{family}' collides with the name declared at {seen[family]}")
            seen[family] = where
        for name in names:
            check_identifier(name, "class", where)
            if name in seen:
                raise DescriptionError(f"{where}: class '{name}' is already declared at {seen[name]}")
            seen[name] = where
            model.classes.append(ReaderClass(name, family, children, where))
    if model is None or not model.classes:
        raise DescriptionError(f"{source}: no model or no classes")
    if model.classes[0].family:
        raise DescriptionError(f"{model.classes[0].line}: the root class cannot be a numbered run")
    check_references(model)
    return model


def check_references(model):
    by_name = {c.name: c for c in model.classes}
    used = set()
    for cls in model.classes:
        for child in cls.elements:
            if child.cls not in by_name:
                raise DescriptionError(f"{cls.line}: element '{child.name}' of '{cls.name}' names unknown class "
                                       f"'{child.cls}'")
            used.add(child.cls)
    root = model.classes[0]
    if root.name in used:
        raise DescriptionError(f"{root.line}: the root class '{root.name}' is used as a child")
    for cls in model.classes[1:]:
        if cls.name not in used:
            raise DescriptionError(f"{cls.line}: class '{cls.name}' is no child of any class")


# ----------------------------------------------------------------------------------------------------------------
# C++ output

LEAF_TYPES = {"string": "std::string", "strict": "std::string", "int": "std::int32_t"}
READERS = {"string": "ReadString", "strict": "ReadStrictString", "int": "ReadInteger"}
SETTER_TYPES = {"string": "std::string_view", "strict": "std::string_view", "int": "std::int32_t"}
WRITERS = {"string": "WriteString", "strict": "WriteString", "int": "WriteInteger"}


def interface(model, name):
    return f"IXML{model.name}{name}"


def reader_class(model, name):
    return f"TXML{model.name}{name}"


def operations_header(model, cls):
    lines = []
    for child in cls.children:
        if child.kind == "element":
            result = interface(model, child.cls) + "&"
        else:
            result = LEAF_TYPES[child.kind]
        lines.append(f"  {result} {child.name}();")
        if model.get_aliases:
            lines.append(f"  {result} Get_{child.name}() {{ return {child.name}(); }}")
    for leaf in cls.leaves:
        lines.append(f"  void Set_{leaf.name}({SETTER_TYPES[leaf.kind]} value);")
    return lines


def operations_source(model, owner, cls):
    lines = []
    for child in cls.children:
        if child.kind == "element":
            iface = interface(model, child.cls)
            lines.append(f'{iface}& {owner}::{child.name}() {{ return ReadChild<{iface}>("{child.name}"); }}')
        else:
            lines.append(f'{LEAF_TYPES[child.kind]} {owner}::{child.name}() '
                         f'{{ return {READERS[child.kind]}("{child.name}"); }}')
    for leaf in cls.leaves:
        lines.append(f'void {owner}::Set_{leaf.name}({SETTER_TYPES[leaf.kind]} value) '
                     f'{{ {WRITERS[leaf.kind]}("{leaf.name}", value); }}')
    return lines


def generate_header(model, source_name):
    root = model.classes[0]
    out = [
        f"// Generated from {source_name} by generate_bindings.py: edit the description, not this file.",
        "#pragma once",
        "",
        "#include <string_view>",
        "",
        '#include "bindings/XmlBinding.h"',
        "",
    ]
    out += [f"class {interface(model, c.name)};" for c in model.classes]
    out.append("")
    done_families = set()
    for cls in model.classes:
        if cls.family:
            family = interface(model, cls.family)
            if cls.family not in done_families:
                done_families.add(cls.family)
                out.append("// The operations that every member of the family shares.")
                out.append(f"class {family} : public TXMLNode {{")
                out.append(" public:")
                out += operations_header(model, cls)
                out.append("};")
                out.append("")
            out.append(f"class {interface(model, cls.name)} : public {family} {{}};")
            if cls is model.classes[-1] or model.classes[model.classes.index(cls) + 1].family != cls.family:
                out.append("")
            continue
        out.append(f"class {interface(model, cls.name)} : public TXMLNode {{")
        out.append(" public:")
        out += operations_header(model, cls)
        out.append("};")
        out.append("")
    for cls in model.classes:
        name, iface = reader_class(model, cls.name), interface(model, cls.name)
        body = []
        if cls is root:
            body += [
                " public:",
                f"  static std::shared_ptr<{iface}> GetMonitor(const IXMLDocumentPtr& doc);",
                f"  static std::shared_ptr<{iface}> LoadMonitor(const std::string& fileName);",
                f"  static std::shared_ptr<{iface}> NewMonitor();",
            ]
        if cls.elements:
            body += [" protected:", "  void AfterConstruction() override;"]
        if body:
            out.append(f"class {name} final : public {iface} {{")
            out += body
            out.append("};")
        else:
            out.append(f"class {name} final : public {iface} {{}};")
    out.append("")
    out += binding_traits(model)
    return "\n".join(out)


def binding_traits(model):
    """The model's reader classes under the names a document reader asks for: Root, Monitor and each family."""
    root = model.classes[0]
    out = [
        "// The model's readers, found by its name.",
        f"struct TXML{model.name}Binding {{",
        f'  static constexpr std::string_view Name = "{model.name}";',
        f"  using Root = {reader_class(model, root.name)};",
        f"  using {root.name} = {interface(model, root.name)};",
    ]
    families = []
    for cls in model.classes:
        if cls.family and cls.family not in families:
            families.append(cls.family)
    out += [f"  using {family} = {interface(model, family)};" for family in families]
    out += ["};", ""]
    return out


def generate_source(model, source_name):
    root = model.classes[0]
    out = [
        f"// Generated from {source_name} by generate_bindings.py: edit the description, not this file.",
        f'#include "bindings/Controllers.{model.name}.h"',
        "",
    ]
    done_families = set()
    for cls in model.classes:
        if cls.family:
            if cls.family in done_families:
                continue
            done_families.add(cls.family)
            out += operations_source(model, interface(model, cls.family), cls)
        else:
            out += operations_source(model, interface(model, cls.name), cls)
        out.append("")
    rname, riface = reader_class(model, root.name), interface(model, root.name)
    out += [
        f"std::shared_ptr<{riface}> {rname}::GetMonitor(const IXMLDocumentPtr& doc) {{",
        f'  return BindRootElement<{rname}, {riface}>(doc, "{root.name}");',
        "}",
        f"std::shared_ptr<{riface}> {rname}::LoadMonitor(const std::string& fileName) {{",
        "  return GetMonitor(LoadXMLDocument(fileName));",
        "}",
        f"std::shared_ptr<{riface}> {rname}::NewMonitor() {{ return GetMonitor(NewXMLDocument()); }}",
        "",
    ]
    for cls in model.classes:
        if not cls.elements:
            continue
        name = reader_class(model, cls.name)
        out.append(f"void {name}::AfterConstruction() {{")
        for child in cls.elements:
            out.append(f'  RegisterChildNode("{child.name}", &NewNode<{reader_class(model, child.cls)}>);')
        out.append(f"  {interface(model, cls.name)}::AfterConstruction();")
        out.append("}")
    out.append("")
    return "\n".join(out)


def format_totals(model):
    totals = model.totals()
    return f"{model.name}: " + ", ".join(f"{value} {key}" for key, value in totals.items())


def write_if_changed(path, text):
    # Keeps the time stamp of unchanged output, so that nothing that includes it is rebuilt.
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("description", type=pathlib.Path)
    parser.add_argument("-o", "--output", type=pathlib.Path, required=True, help="folder for the C++ files")
    args = parser.parse_args(argv)
    try:
        model = parse(args.description.read_text(), args.description.name)
    except DescriptionError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    if args.description.stem != model.name:
        print(f"error: {args.description.name} describes model '{model.name}'", file=sys.stderr)
        return 1
    args.output.mkdir(parents=True, exist_ok=True)
    write_if_changed(args.output / f"Controllers.{model.name}.h", generate_header(model, args.description.name))
    write_if_changed(args.output / f"Controllers.{model.name}.cpp", generate_source(model, args.description.name))
    print(format_totals(model))
    return 0


if __name__ == "__main__":
    sys.exit(main())
