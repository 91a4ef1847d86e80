/*
 * Assembles a code-signing requirement whose clauses are joined by "and", so identifier,
 * certificate fields and team must all match at once.
 */
#include "RoduveraIDs.h"

namespace roduvera {

std::string roduveraRequirement(std::string_view identifier) {
    std::string r = "anchor apple generic";
    r += " and identifier \"";
    r += identifier;
    r += "\"";
    r += " and certificate 1[field.1.2.840.113635.100.6.2.6]";
    r += " and certificate leaf[field.1.2.840.113635.100.6.1.13]";
    r += " and certificate leaf[subject.OU] = \"";
    r += RoduveraIDs::teamID;
    r += "\"";
    return r;
}

}  // namespace roduvera
