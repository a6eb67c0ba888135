/*
 * Keeps a fixed table of 25 entries, each a key with its English, Spanish and Korean text, and
 * looks texts up by key and language; status_key maps each SyncState to one of the table's keys.
 * The English texts of "a_out" and "a_full" come from shared notice constants rather than
 * literals.
 */
#include "shell/texts.hpp"

#include <array>

#include "dravik/base/notices.hpp"

namespace dravik::shell {
namespace {

// The fields view string literals, which live for the whole program, so views handed out by tr
// stay valid.
struct Text {
    std::string_view key;
    std::string_view en;
    std::string_view es;
    std::string_view ko;
};

// The first entry with a given key is the one tr finds. "pause" and "pause_for" share a text: the
// first labels an item and the second titles the Pause submenu. "starting" is no state's key; it
// fills the tray's status line until a status arrives.
constexpr std::array<Text, 25> kTexts{{
    {"starting", "Starting", "Iniciando", "시작하는 중"},
    {"syncing", "Syncing\u2026", "Sincronizando\u2026", "동기화 중\u2026"},
    {"up", "Up to date", "Al día", "최신 상태"},
    {"offline", "No connection", "Sin conexión", "연결 없음"},
    {"paused", "Paused", "En pausa", "일시 중지됨"},
    {"signedout", "Signed out", "Sesión cerrada", "로그아웃됨"},
    {"attention", "Needs your attention", "Necesita tu atención", "확인이 필요합니다"},
    {"waiting", "Waiting", "En espera", "대기 중"},
    {"update", "A new version is ready\u2026", "Hay una versión nueva\u2026", "새 버전 받기\u2026"},
    {"open", "Open dravik folder", "Abrir la carpeta dravik", "dravik 폴더 열기"},
    {"web", "Open dravik on the web", "Abrir dravik en la web", "웹에서 dravik 열기"},
    {"now", "Sync now", "Sincronizar ahora", "지금 동기화"},
    {"pause", "Pause", "Pausar", "일시 중지"},
    {"pause_for", "Pause", "Pausar", "일시 중지"},
    {"pause_hour", "For 1 hour", "Durante 1 hora", "1시간 동안"},
    {"pause_tomorrow", "Until tomorrow morning", "Hasta mañana por la mañana", "내일 아침까지"},
    {"pause_always", "Until I resume", "Hasta que la reanude", "다시 시작할 때까지"},
    {"resume", "Resume", "Reanudar", "다시 시작"},
    {"settings", "Settings\u2026", "Ajustes\u2026", "설정\u2026"},
    {"quit", "Quit dravik", "Salir de dravik", "dravik 종료"},
    {"a_out", kSignedOutText, "Este ordenador cerró sesión en dravik. Inicia sesión otra vez.",
     "이 컴퓨터가 dravik에서 로그아웃되었습니다. 다시 로그인하세요."},
    {"a_stop", "Syncing has stopped. Open dravik to see why.",
     "La sincronización se detuvo. Abre dravik para ver por qué.", "동기화가 멈췄습니다. dravik을 열어 확인하세요."},
    {"a_held", "Files were removed. dravik is waiting for your answer.",
     "Se quitaron archivos. dravik espera tu respuesta.", "삭제된 파일이 있습니다. dravik에서 답을 기다립니다."},
    {"a_full", kFullText, "Tu dravik está lleno. Algunos archivos no se enviaron.",
     "dravik이 가득 찼습니다. 일부 파일을 보내지 못했습니다."},
    {"a_files", "Some files can't be synced. Open dravik to see which.",
     "Algunos archivos no se pueden sincronizar. Abre dravik para ver cuáles.",
     "동기화하지 못한 파일이 있습니다. dravik을 열어 확인하세요."},
}};

}  // namespace

// A linear scan of the table, with the language checked only after a key matches: tr("fr", "quit")
// gives the English text, and a key that is not in the table gives an empty view for any language.
std::string_view tr(std::string_view lang, std::string_view key) {
    for (const Text& text : kTexts) {
        if (text.key != key) continue;
        // The comparison is exact, so "ko-KR" or "es-MX" gets English.
        if (lang == "ko") return text.ko;
        if (lang == "es") return text.es;
        return text.en;
    }
    return {};
}

std::string_view status_key(SyncState state) {
    switch (state) {
        case SyncState::Syncing:
            return "syncing";
        case SyncState::UpToDate:
            return "up";
        case SyncState::Offline:
            return "offline";
        case SyncState::Paused:
            return "paused";
        case SyncState::SignedOut:
            return "signedout";
        case SyncState::Attention:
            return "attention";
        case SyncState::Waiting:
            return "waiting";
    }
    // Reached only for a value outside the listed enumerators, which then reads as "syncing".
    return "syncing";
}

}  // namespace dravik::shell
