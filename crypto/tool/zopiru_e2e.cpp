// zopiru-e2e --data-dir DIR: the engine on standard input and output, one JSON request per
// line, one answer per line, with one engine state for the whole run.
#include <sys/stat.h>

#include <iostream>
#include <string_view>

#include "line_protocol.h"

namespace {

// The folder holds the users' private keys. `open` creates it user-only; one found open to
// group or others (made by hand, or by an earlier build) is taken back from them. Best effort:
// a folder that is not the user's to change is left to the file system's own rules.
void keep_private(const char* dir) {
  struct stat st;
  if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) == 0) return;
  ::chmod(dir, st.st_mode & 0700);
}

constexpr const char* kUsage =
    "usage : zopiru-e2e --data-dir DOSSIER\n"
    "\n"
    "Le moteur de chiffrement sur l'entrée et la sortie standard : une requête par ligne,\n"
    "{\"cmd\": NOM, \"args\": VALEUR}, une réponse par ligne, {\"ok\": VALEUR} ou\n"
    "{\"error\": TEXTE}. Les bases de chaque compte vont dans DOSSIER.\n"
    "\n"
    "Commandes : open, close, wipe, key_packages, has_session, start, encrypt, receive,\n"
    "receive_batch, reset, reset_group, rotate, fingerprints, notes_add, notes_list,\n"
    "notes_clear, et l'historique des conversations gardé sur cet ordinateur.\n"
    "\n"
    "  receive_batch {envelopes}             plusieurs enveloppes [{peer, t, data}, ...],\n"
    "      au plus 200 et 4 Mio de data, lues dans l'ordre en une seule transaction : une\n"
    "      réponse par enveloppe, celle que receive aurait donnée, ou {error: TEXTE} ;\n"
    "      une panne de la base annule tout l'appel\n"
    "\n"
    "L'historique :\n"
    "  history_list {peer, before?, limit?}  entrées d'une conversation, de la plus récente\n"
    "      à la plus ancienne, d'id inférieur à before, au plus limit (200, au plus 1000)\n"
    "      et 256 Kio de textes : {at (ms), id, kind (text, wizz, wink, key), mine, text et\n"
    "      font, ou wink ; undelivered pour un envoi qui n'est jamais parti} ; seule une\n"
    "      page vide est la dernière\n"
    "  history_undelivered {peer, id, text}  l'entrée id, envoyée, n'est jamais arrivée :\n"
    "      text (la ligne montrée) est gardée avec elle\n"
    "  history_clear {peer}                  efface une conversation\n"
    "  history_clear_all                     efface tout l'historique\n"
    "  history_keep {keep}                   garde (true, par défaut) ou non les nouveaux\n"
    "  history_state                         {keep, last} : last, le dernier id donné\n"
    "encrypt et receive gardent les textes, Wizz et clins d'œil de leurs messages\n"
    "({\"kind\": \"text\" | \"wizz\" | \"wink\", ...}) dans la même transaction que le message,\n"
    "jamais les notifications de frappe ; encrypt répond l'id gardé (kept). start et receive\n"
    "gardent une nouvelle clé d'un contact. wipe efface l'historique avec le reste.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--data-dir") {
    std::cerr << kUsage;
    return 2;
  }
  keep_private(argv[2]);
  std::ios::sync_with_stdio(false);
  zopiru::e2e::E2eState state(argv[2]);
  zopiru::e2e::serve_lines(state, std::cin, std::cout);
  return 0;
}
