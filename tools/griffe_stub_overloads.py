"""griffe extension for the documentation site: overloads declared in type stubs become documented functions.

A stub declares every overload of a pybind11 function and no implementation, and griffe keeps overloads
aside until an implementation claims them, so the reference would leave out every overloaded function. Here
each such set becomes one function: the last overload's signature, the others listed as its overloads, and a
docstring that holds each overload's signature followed by its own docstring.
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


class StubOverloads(griffe.Extension):
    def on_class_members(self, *, cls, **kwargs):
        promote(cls)

    def on_module_members(self, *, mod, **kwargs):
        promote(mod)
