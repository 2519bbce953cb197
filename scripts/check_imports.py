"""Checks how the modules of a Python package import each other: none takes a private name (one
beginning with "_") that another module defines, and no chain of imports, at the top of a module
or inside a function, leads back to where it started. Prints every fault and exits 1 when there
is one. Run by `make lint` on python/zonix.

Private modules of the package (zonix._optional) may be imported by any of its modules: the
underscore keeps them from the package's users, not from its own modules."""

import ast
import sys
from pathlib import Path


def module_names(folder):
    """{dotted module name: path} of the package in `folder` and its submodules."""
    package = folder.name
    names = {}
    for path in sorted(folder.rglob("*.py")):
        parts = list(path.relative_to(folder).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        names[".".join([package, *parts])] = path
    return names


def _base(module, path, node):
    """The dotted module that `node` (an ImportFrom) imports from, as written in `module`."""
    if node.level == 0:
        return node.module or ""
    package = module.split(".") if path.name == "__init__.py" else module.split(".")[:-1]
    package = package[:len(package) - node.level + 1]
    return ".".join(package + ([node.module] if node.module else []))


def imports(module, path, modules):
    """(line, imported module of the package, private name taken from it or None) of every
    import in `module` of a module among `modules`."""
    found = []
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            found.extend((node.lineno, alias.name, None) for alias in node.names if alias.name in modules)
        elif isinstance(node, ast.ImportFrom):
            base = _base(module, path, node)
            for alias in node.names:
                submodule = f"{base}.{alias.name}"
                if submodule in modules:
                    found.append((node.lineno, submodule, None))
                elif base in modules:
                    private = alias.name if alias.name.startswith("_") and not alias.name.startswith("__") else None
                    found.append((node.lineno, base, private))
    return found


def cycle(graph):
    """One chain of modules that leads back to its first, or None."""
    state = {}

    def visit(module, chain):
        state[module] = "open"
        for target in sorted(graph.get(module, ())):
            if state.get(target) == "open":
                return chain[chain.index(target):] + [target]
            if target not in state:
                found = visit(target, chain + [target])
                if found:
                    return found
        state[module] = "done"
        return None

    for module in sorted(graph):
        if module not in state:
            found = visit(module, [module])
            if found:
                return found
    return None


def faults(folder):
    """Every fault of the package in `folder`, as text."""
    modules = module_names(folder)
    found, graph = [], {}
    for module, path in modules.items():
        for line, target, private in imports(module, path, modules):
            if target == module:
                continue
            graph.setdefault(module, set()).add(target)
            if private:
                found.append(f"{path}:{line}: takes the private name {private} of {target}")
    chain = cycle(graph)
    if chain:
        found.append("import cycle: " + " -> ".join(chain))
    return found


def main(argv):
    if len(argv) != 1:
        print("usage: check_imports.py PACKAGE_FOLDER", file=sys.stderr)
        return 2
    found = faults(Path(argv[0]))
    for fault in found:
        print(fault)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
