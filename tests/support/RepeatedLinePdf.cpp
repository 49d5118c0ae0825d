/*
 * Builds a whole PDF in memory, with one compressed content stream and one font that all page
 * objects share. References are written as fixed numbers, so they hold only while the objects are
 * appended in this order. Byte offsets noted during writing then fill the cross-reference table.
 */
#include "tests/support/RepeatedLinePdf.h"

#include <QList>

namespace RepeatedLinePdf {

QByteArray bytes(int pages, int linesPerPage)
{
    QByteArray content = "BT /F1 9 Tf 36 770 Td 11 TL\n";
    for (int i = 0; i < linesPerPage; ++i)
        content += "(Une ligne de texte qui revient sans cesse dans ce document, encore et encore.) Tj T*\n";
    content += "ET\n";
    // qCompress puts the length in 4 bytes before the zlib stream.
    const QByteArray flate = qCompress(content, 9).mid(4);
    QList<QByteArray> objects;
    objects << "<< /Type /Catalog /Pages 2 0 R >>";
    QByteArray kids;
    // Objects 1 to 4 are catalog, page tree, content and font, so the first page is object 5.
    for (int page = 0; page < pages; ++page)
        kids += QByteArray::number(5 + page) + " 0 R ";
    objects << "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";
    objects << "<< /Length " + QByteArray::number(flate.size()) + " /Filter /FlateDecode >>\nstream\n" + flate +
                   "\nendstream";
    objects << "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    for (int page = 0; page < pages; ++page)
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
                   "/Contents 3 0 R >>";
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        offsets.append(pdf.size());
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects.at(i) + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    // Readers expect entries of exactly 20 bytes, hence the ten padded digits and the space before
    // the newline.
    for (const qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

} // namespace RepeatedLinePdf
