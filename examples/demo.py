"""qeltasim demo: make a context of each preset and show its parameters."""
import qeltasim as q


def main():
    for name, preset in q.ParameterPreset.__members__.items():
        if preset == q.ParameterPreset.CUSTOM:
            continue
        ctx = q.make_context(preset)
        print(f"{name:5s} log full slots {q.get_log_full_slots(ctx):2d}  "
              f"bootstrappable {ctx.is_bootstrappable_parameter}")


if __name__ == "__main__":
    main()
