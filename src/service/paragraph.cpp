// Paragraph model.
