"""Objects the argument tests pass where the modules expect an int or an iterable."""


class IndexObject:
    """Not an int, but converts to one through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RefusingIndex:
    """Raises the given error from __index__."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


class RefusingIterable:
    """Raises the given error as soon as it is iterated."""

    def __init__(self, error):
        self.error = error

    def __iter__(self):
        raise self.error
