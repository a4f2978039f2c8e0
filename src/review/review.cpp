// Review call.
