#pragma once

#include <QString>

// The functions of the PDF part (ProgramParts::pdf), by which the program
// reads a PDF's text without linking Qt Pdf. C names, so that they are found
// by name; C++ types, as both sides are built together against the same Qt.
enum class PdfOpening { Opened, NotPdf, Protected, Failed };

extern "C" {
// The document at `path`, or nullptr with `opening` saying why.
void *tavrel_pdf_open(const QString &path, PdfOpening *opening);
int tavrel_pdf_page_count(void *document);
void tavrel_pdf_page_text(void *document, int page, QString *text);
void tavrel_pdf_close(void *document);
}
