import subprocess
import sys

import pytest


@pytest.mark.parametrize(
    "statement",
    [
        "import qeltasim.math.approx as m; assert m.__doc__ == 'approx submodule'",
        "from qeltasim.math import approx; assert approx.sign",
        "from qeltasim.math.sort import sort; assert callable(sort)",
        "import qeltasim.math; assert qeltasim.math.__doc__ == 'math submodule'",
    ],
)
def test_submodules_import_as_python_expects(statement):
    # A fresh interpreter, so that nothing imported earlier in this session helps.
    subprocess.run([sys.executable, "-c", statement], check=True)
