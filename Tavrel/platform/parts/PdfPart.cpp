// Built as a part of its own (ProgramParts::pdf): Qt Pdf, with the PDF engine
// inside it, is loaded at the first PDF read rather than at every launch.
#include "Tavrel/platform/PdfPart.h"

#include <QPdfDocument>
#include <QPdfSelection>

extern "C" {

Q_DECL_EXPORT void *tavrel_pdf_open(const QString &path, PdfOpening *opening)
{
    auto *document = new QPdfDocument;
    switch (document->load(path)) {
    case QPdfDocument::Error::None:
        *opening = PdfOpening::Opened;
        return document;
    case QPdfDocument::Error::InvalidFileFormat:
        *opening = PdfOpening::NotPdf;
        break;
    case QPdfDocument::Error::IncorrectPassword:
    case QPdfDocument::Error::UnsupportedSecurityScheme:
        *opening = PdfOpening::Protected;
        break;
    default:
        *opening = PdfOpening::Failed;
        break;
    }
    delete document;
    return nullptr;
}

Q_DECL_EXPORT int tavrel_pdf_page_count(void *document)
{
    return static_cast<QPdfDocument *>(document)->pageCount();
}

Q_DECL_EXPORT void tavrel_pdf_page_text(void *document, int page, QString *text)
{
    *text = static_cast<QPdfDocument *>(document)->getAllText(page).text();
}

Q_DECL_EXPORT void tavrel_pdf_close(void *document)
{
    delete static_cast<QPdfDocument *>(document);
}

} // extern "C"
