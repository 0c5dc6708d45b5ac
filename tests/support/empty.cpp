// Keeps the support library non-empty while its builders are being written.
