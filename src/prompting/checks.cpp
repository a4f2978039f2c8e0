// Output checks.
