// Placeholder translation unit for a deliverable object whose sources are not built yet.
