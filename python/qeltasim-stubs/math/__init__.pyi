from . import approx as approx
from . import sort as sort
