"""Text made of words, for test and benchmark archives: every byte from the generator given, so
that the same seed gives the same text, and the generator goes on to give the rest of the data."""


def word_text(rng):
    """A function that gives n bytes of words (a line break after one word in ten) from `rng`."""
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(3000)]

    def text(n):
        out = bytearray()
        while len(out) < n:
            out += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
        return bytes(out[:n])
    return text
