"""The run folders an aggregation leaves out, however many: the first few kept whole to be named,
and every one counted by why."""

LISTED = 20  # left-out folders named one by one, before only their count is given


class LeftOut:
    """Problems, in sections that are listed one after the other however their problems come in
    (those the walk of the folder finds, say, before those its examinations give, which come in
    while it goes on): of each section the first LISTED, and the count of each kind."""

    def __init__(self, sections):
        self.sections = {name: ([], {}) for name in sections}

    def add(self, section, problem):
        first, counts = self.sections[section]
        if len(first) < LISTED:
            first.append(problem)
        counts[problem.kind] = counts.get(problem.kind, 0) + 1

    def adder(self, section):
        """The section as a list's append."""
        return lambda problem: self.add(section, problem)

    def listed(self):
        """The first LISTED problems, in order."""
        return [problem for first, _ in self.sections.values() for problem in first][:LISTED]

    def counts(self):
        """How many of each kind, in the order the kinds first come."""
        total = {}
        for _, counts in self.sections.values():
            for kind, count in counts.items():
                total[kind] = total.get(kind, 0) + count
        return total

    def __len__(self):
        return sum(sum(counts.values()) for _, counts in self.sections.values())
