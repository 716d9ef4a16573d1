"""Plain-language explanations of the library's error messages (being written)."""


def explain(error, *, levels=None):
    return None
