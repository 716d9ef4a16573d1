"""griffe extension for the documentation site: overloads declared in type stubs become documented functions.

A stub declares every overload of a pybind11 function and no implementation, and griffe keeps overloads
aside until an implementation claims them, so the reference would leave out every overloaded function. Here
each such set becomes one function: the last overload's signature, the others listed as its overloads, and a
docstring that holds each overload's signature followed by its own docstring.

Special methods (`__len__`, `__getitem__`, ...) come after a class's other members: the reference is read for
the methods people call by name. `__init__` keeps its place, as it says how to make the object.
"""
import griffe


def signature(func):
    params = []
    for p in func.parameters:
        if p.name == "self":
            continue
        text = p.name if p.annotation is None else f"{p.name}: {p.annotation}"
        params.append(text if p.default is None else f"{text} = {p.default}")
    return f"{func.name}({', '.join(params)}) -> {func.returns}"


def promote(parent):
    for name, overloads in list(parent.overloads.items()):
        if not overloads or name in parent.members:
            continue
        first, last = overloads[0], overloads[-1]
        parts = []
        for overload in overloads:
            parts.append(f"`{signature(overload)}`")
            if overload.docstring is not None:
                parts.append(overload.docstring.value)
        func = griffe.Function(name, lineno=first.lineno, endlineno=last.endlineno, parameters=last.parameters,
                               returns=last.returns)
        documented = next((o.docstring for o in overloads if o.docstring is not None), None)
        func.docstring = griffe.Docstring("\n\n".join(parts), parent=func,
                                          parser=documented and documented.parser,
                                          parser_options=documented and documented.parser_options)
        func.overloads = overloads[:-1]
        parent.set_member(name, func)
        del parent.overloads[name]


def special(name):
    return name.startswith("__") and name.endswith("__") and name != "__init__"


def special_last(cls):
    # The site orders members by source line (members_order: source), so the special ones get lines past
    # the class's last, in their own order. Nothing shows the lines (show_source is off).
    members = [m for m in cls.members.values() if not m.is_alias and m.lineno is not None]
    last = max((m.endlineno or m.lineno for m in members), default=0)
    for i, member in enumerate(sorted((m for m in members if special(m.name)), key=lambda m: m.lineno), 1):
        span = (member.endlineno or member.lineno) - member.lineno
        member.lineno = last + i * 1000
        member.endlineno = member.lineno + span


class StubOverloads(griffe.Extension):
    def on_class_members(self, *, cls, **kwargs):
        promote(cls)
        special_last(cls)

    def on_module_members(self, *, mod, **kwargs):
        promote(mod)
