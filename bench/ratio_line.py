"""The figure line every benchmark prints and bench/run_all.py gathers into one table."""


def print_ratio(figure, value, goal, baseline):
    """Prints "ratio: FIGURE: VALUE | goal: GOAL | baseline: BASELINE"; goal None for none."""
    goal_text = "-" if goal is None else f"<= {goal:g}"
    print(f"ratio: {figure}: {value:.3f} | goal: {goal_text} | baseline: {baseline}", flush=True)
