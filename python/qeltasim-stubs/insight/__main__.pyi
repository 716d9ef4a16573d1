from typing import Sequence

def main(argv: Sequence[str] | None = None) -> int:
    """The command line (`python -m qeltasim.insight`): runs a program recorded and prints its report; returns the exit
    status.
    """
