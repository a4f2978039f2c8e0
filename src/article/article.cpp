// Article orchestration.
