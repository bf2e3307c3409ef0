#pragma once
// The relay's console texts as the tests expect them, byte for byte as a
// POSIX console gets them (UTF-8; on Windows a test spells the Windows-1252
// bytes itself, see ConsoleText). They are typed here once, apart from the
// relay's own table in common/, so that a wrong text in the table shows in a
// transcript; console_texts_test.cpp holds each against that table, so that a
// text changed there fails one test that says which, not a dozen transcripts.

#include <string>
#include <string_view>

namespace relay_console {

// The listener.
inline constexpr std::string_view kServerStarting = "Inicializando o servidor\n";
inline std::string HostName(std::string_view name) {
  return "Meu endereco: " + std::string(name) + "\n";
}
inline constexpr std::string_view kAwaitingConnection = "Aguardando conexao...\n";
inline constexpr std::string_view kClientConnected = "Cliente conectado!\n";

// The command reader.
inline constexpr std::string_view kIdleLoopTrace = "IdleLoop()\n";
inline constexpr std::string_view kClientGone = "Cliente desconectado!\n";
// The echo of a command line; what the relay thinks of it follows.
inline constexpr std::string_view kCommandEchoStart = "Comando: '";
inline std::string CommandEcho(std::string_view line) {
  return std::string(kCommandEchoStart) + std::string(line) + "'";
}
inline constexpr std::string_view kInvalidTail = " - INVÁLIDO\n";

// The engine link.
inline constexpr std::string_view kNotInstalled =
    "This program requires the Gaze Engine, but it isn't available.\n"
    "Please install the Gaze Engine and try again.\n";
inline constexpr std::string_view kNotRunning =
    "This program requires the Gaze Engine, but it isn't running.\n"
    "Please make sure that the Gaze Engine is started.\n";
inline constexpr std::string_view kTrying = "Tentando conexão com Gaze Engine\n";
inline constexpr std::string_view kConnected = "Gaze Engine conectado.\n";
inline constexpr std::string_view kDisconnected = "Gaze Engine desconectado\n";
inline constexpr std::string_view kShutdownUnclean =
    "Gaze Engine could not be shut down cleanly. Did you remember to release all handles?\n";

// States and gaze.
inline constexpr std::string_view kStateTrace = "OnStateReceived()\n";
inline constexpr std::string_view kTrackingFirstLine = "Eye Tracking Device Status: 'TRACKING'.\n";
inline constexpr std::string_view kTracking =
    "Eye Tracking Device Status: 'TRACKING'.\n"
    "That means that the eye tracker is up and running and trying to track your eyes.\n";
inline std::string NotTracking(std::string_view code) {
  return "The eye tracking device is not tracking.\n"
         "It could be a that the eye tracker is not connected, or that a screen setup or\n"
         "user calibration is missing. The status code is " +
         std::string(code) + ".\n";
}
inline constexpr std::string_view kUserPresent = "User is present\n";
inline constexpr std::string_view kUserNotPresent = "User is NOT present\n";
inline constexpr std::string_view kGazeTracked = "User's eye-gaze is tracked\n";
inline constexpr std::string_view kGazeNotTracked = "User's eye-gaze is NOT tracked\n";
inline constexpr std::string_view kGazeUnreadable = "Failed to interpret gaze data event packet.\n";

// The end of a run.
inline constexpr std::string_view kTrackerStartFailed =
    "Não conseguiu inicializar o Gaze Engine, sinto muito...";
inline constexpr std::string_view kServerFailed = "Não consegui me transformar em servidor...";
inline constexpr std::string_view kEnding = "Finalizando servidor...";

}  // namespace relay_console
