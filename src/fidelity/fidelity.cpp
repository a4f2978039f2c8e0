// Fidelity locks.
