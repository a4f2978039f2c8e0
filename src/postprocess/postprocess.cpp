// Post-processing.
