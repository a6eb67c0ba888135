// The app window's page. It never touches files or the network: it asks the shell for its
// state with `view`, shows one of six screens, calls the shell's commands for what the person
// asks, and listens to the shell's events "status" and "update". Every text is set as plain
// text; nothing here ever builds markup from data.
(function () {
  'use strict';

  // The shell injects this bridge before the page loads: invoke(name, args) resolves with the
  // command's JSON answer or rejects with its error string; listen(event, handler) hands the
  // handler each event's payload.
  const bridge = window.dravik;
  const invoke = (name, args) => bridge.invoke(name, args || {});
  const listen = (event, handler) => bridge.listen(event, handler);

  const W = {
    en: {
      settings: 'Settings',
      back: '‹ Back',
      save: 'Save',
      fold_h: 'Folders on this computer',
      fold_p: 'A folder switched off stays in dravik only: its copies leave this computer, and nothing leaves dravik. Switch it on again to bring it back.',
      fold_none: 'No folders in your dravik yet.',
      fold_done: 'Saved. The copies leave this computer on the next look.',
      speed_h: 'Speed',
      up_l: 'Sending',
      down_l: 'Fetching',
      no_limit: 'No limit',
      start_h: 'Starting',
      login_l: 'Open dravik when this computer starts',
      update_p: 'A new version of dravik is ready.',
      update_go: 'Download',
      version: 'Version {v}',
      files_n: '{n} files',
      files_1: '1 file',
      move_h: 'Move dravik to Applications',
      move_p: 'dravik is running from the installer. In the Applications folder, it keeps running after the installer is closed and opens when your Mac starts.',
      move_go: 'Move to Applications',
      move_later: 'Not now',
      move_wait: 'Moving…',
      move_err: "dravik couldn't be moved. Quit dravik, drag it into the Applications folder, and open it from there.",
      root_h: 'dravik folder',
      move: 'Move…',
      moved: 'Moved. Syncing goes on from here.',
      m_same: 'The dravik folder is there already.',
      m_inside: 'That place is inside the dravik folder or another synced folder.',
      m_exists: 'A folder named dravik with files in it is already there.',
      m_disk: 'That place is on another disk. Pick a place on the same disk.',
      m_folder: "That folder can't be used.",
      pairs_h: 'Other folders',
      pairs_p: "Each one syncs with its own place in dravik, under this computer's name.",
      pairs_none: 'None yet. Documents or Desktop, for example.',
      pair_add: 'Add a folder…',
      pair_both: 'Both ways',
      pair_backup: 'Backup only',
      pair_remove: 'Stop syncing',
      p_inside: 'That folder is inside the dravik folder or another synced folder, or holds one.',
      p_taken: 'Another folder already syncs with that place in dravik.',
      when_h: 'When to sync',
      w_now: 'As soon as files change',
      w_15: 'Every 15 minutes',
      w_60: 'Every hour',
      w_day: 'Once a day',
      w_every: 'Every {n} minutes',
      w_hours: 'Only between certain hours',
      w_manual: 'Only when I press Sync now',
      w_from: 'From',
      w_to: 'to',
      battery_l: 'Wait while on battery or in Low Power Mode',
      skip_h: "Don't sync",
      skip_p: 'These stay where they are, on both sides. Nothing is removed.',
      types_l: 'File types',
      names_l: 'Names',
      max_l: 'Files bigger than',
      saved: 'Saved.',
      alerts_h: 'Notifications',
      alerts_l: 'Tell me when syncing needs me or stops',
      od_h: 'Files on demand',
      od_l: 'Download files only when I open them',
      od_p: 'Files from dravik show here but take no room until you open one. Right-click a file or folder for Always keep on this device, or Free up space.',
      od_off: 'Turning it off brings every file to this computer first, if the disk has room.',
      wait: 'Waiting',
      next_at: 'Next sync: {t}',
      wait_hours: 'Syncs between {a} and {b}',
      wait_manual: 'Syncs when you press Sync now',
      wait_battery: 'On battery. Syncs once this computer is plugged in.',
      wait_lowpower: "Low Power Mode is on. Syncs once it's off.",
      paused_until: 'Until {t}',
      pause_hour: 'For 1 hour',
      pause_tomorrow: 'Until tomorrow morning',
      pause_always: 'Until I resume',
      a_others: 'Also synced',
      other_pc: 'Another computer',
      folder_h: 'Where should the dravik folder be?',
      folder_p: 'Everything in this folder is kept the same as your dravik, both ways. Pick an empty folder, or one whose files you want in dravik.',
      choose: 'Choose…',
      continue: 'Continue',
      err_folder: "That folder can't be used. Pick a folder inside your home folder, not the home folder itself.",
      err_already: "The folder was already chosen and can't be moved in this version.",
      signin_h: 'Connect this computer',
      signin_p: 'Your browser opens dravik. Say yes there, and this computer gets its own key. No password is typed here.',
      signin: 'Sign in with the browser',
      waiting: 'Waiting for your yes in the browser…',
      first_h: 'Ready to start',
      first_wait: 'Looking at both sides…',
      c_send: 'To send to dravik',
      c_fetch: 'To fetch from dravik',
      c_same: 'Already the same',
      c_both: 'Different on both sides (both copies are kept)',
      first_note: 'Nothing is deleted on the first run.',
      start: 'Start syncing',
      up: 'Up to date',
      syncing: 'Syncing…',
      paused: 'Paused',
      offline: 'No connection',
      attention: 'Needs your attention',
      signedout: 'Signed out',
      offline_note: 'Trying again soon.',
      signedout_note: 'Sign in again to go on.',
      looking: 'Looking for changes',
      fetching: 'Fetching: ',
      sending: 'Sending: ',
      held: "{n} files were removed from this computer. Remove them from dravik too? They would go to dravik's Trash.",
      bring_back: 'Bring them back',
      remove_dravik: 'Remove from dravik',
      held_in: "{n} files were removed in dravik. Remove them from this computer too? They would go to this computer's trash.",
      keep_here: 'Keep them',
      remove_here: 'Remove here',
      full: 'Your dravik is full. Some files were not sent.',
      odd_h: 'Not synced',
      last: 'Last look: sent {a}, fetched {b}, in sync {c}',
      open: 'Open folder',
      pause: 'Pause',
      resume: 'Resume',
      now: 'Sync now',
      signout: 'Sign out on this computer',
      a_folder: 'Folder',
      a_device: 'This computer',
      r_name: "This name can't be used in dravik.",
      r_here: "This name can't be used on this computer.",
      r_open: "This folder can't be opened.",
      r_read: "This file can't be read.",
      r_caps_file: "A file here has the same name in other capitals. This computer can't hold both.",
      r_caps_dir: "A folder here has the same name in other capitals. This computer can't hold both.",
      r_online: 'This folder is set to stay in dravik only. Turn it on again in Folders on this computer to sync this.'
    },
    es: {
      settings: 'Ajustes',
      back: '‹ Volver',
      save: 'Guardar',
      fold_h: 'Carpetas en este ordenador',
      fold_p: 'Una carpeta desactivada se queda solo en dravik: sus copias se quitan de este ordenador y en dravik no se borra nada. Actívala de nuevo para recuperarla.',
      fold_none: 'Aún no hay carpetas en tu dravik.',
      fold_done: 'Guardado. Las copias se quitarán de este ordenador en la próxima revisión.',
      speed_h: 'Velocidad',
      up_l: 'Subida',
      down_l: 'Descarga',
      no_limit: 'Sin límite',
      start_h: 'Inicio',
      login_l: 'Abrir dravik al encender este ordenador',
      update_p: 'Hay una nueva versión de dravik disponible.',
      update_go: 'Descargar',
      version: 'Versión {v}',
      files_n: '{n} archivos',
      files_1: '1 archivo',
      move_h: 'Mover dravik a Aplicaciones',
      move_p: 'dravik se está ejecutando desde el instalador. En la carpeta Aplicaciones sigue funcionando después de cerrar el instalador y se abre al encender tu Mac.',
      move_go: 'Mover a Aplicaciones',
      move_later: 'Ahora no',
      move_wait: 'Moviendo…',
      move_err: 'No se pudo mover dravik. Sal de dravik, arrástralo a la carpeta Aplicaciones y ábrelo desde ahí.',
      root_h: 'Carpeta dravik',
      move: 'Mover…',
      moved: 'Carpeta movida. La sincronización continúa desde aquí.',
      m_same: 'La carpeta dravik ya está ahí.',
      m_inside: 'Ese lugar está dentro de la carpeta dravik o de otra carpeta sincronizada.',
      m_exists: 'Ahí ya hay una carpeta llamada dravik con archivos.',
      m_disk: 'Ese lugar está en otro disco. Elige un lugar en el mismo disco.',
      m_folder: 'Esa carpeta no se puede usar.',
      pairs_h: 'Otras carpetas',
      pairs_p: 'Cada una se sincroniza con su propio lugar en dravik, bajo el nombre de este ordenador.',
      pairs_none: 'Ninguna todavía. Documentos o Escritorio, por ejemplo.',
      pair_add: 'Añadir una carpeta…',
      pair_both: 'En los dos sentidos',
      pair_backup: 'Solo copia de seguridad',
      pair_remove: 'Dejar de sincronizar',
      p_inside: 'Esa carpeta está dentro de la carpeta dravik o de otra carpeta sincronizada, o contiene una.',
      p_taken: 'Otra carpeta ya se sincroniza con ese lugar de dravik.',
      when_h: 'Cuándo sincronizar',
      w_now: 'En cuanto cambien los archivos',
      w_15: 'Cada 15 minutos',
      w_60: 'Cada hora',
      w_day: 'Una vez al día',
      w_every: 'Cada {n} minutos',
      w_hours: 'Solo entre ciertas horas',
      w_manual: 'Solo cuando pulse Sincronizar ahora',
      w_from: 'Desde',
      w_to: 'hasta',
      battery_l: 'Esperar con batería o en modo de bajo consumo',
      skip_h: 'No sincronizar',
      skip_p: 'Se quedan donde están, en los dos lados. No se quita nada.',
      types_l: 'Tipos de archivo',
      names_l: 'Nombres',
      max_l: 'Archivos de más de',
      saved: 'Guardado.',
      alerts_h: 'Notificaciones',
      alerts_l: 'Avisarme cuando la sincronización me necesite o se detenga',
      od_h: 'Archivos bajo demanda',
      od_l: 'Descargar los archivos solo cuando los abra',
      od_p: 'Los archivos de dravik aparecen aquí, pero no ocupan espacio hasta que abras uno. Haz clic derecho en un archivo o una carpeta para Mantener siempre en este dispositivo o Liberar espacio.',
      od_off: 'Al desactivarlo, primero se traen todos los archivos a este ordenador, si el disco tiene espacio.',
      wait: 'En espera',
      next_at: 'Próxima sincronización: {t}',
      wait_hours: 'Sincroniza entre las {a} y las {b}',
      wait_manual: 'Sincroniza cuando pulsas Sincronizar ahora',
      wait_battery: 'Con batería. Sincroniza en cuanto este ordenador esté enchufado.',
      wait_lowpower: 'El modo de bajo consumo está activado. Sincroniza en cuanto se desactive.',
      paused_until: 'Hasta {t}',
      pause_hour: 'Durante 1 hora',
      pause_tomorrow: 'Hasta mañana por la mañana',
      pause_always: 'Hasta que la reanude',
      a_others: 'También sincronizadas',
      other_pc: 'Otro ordenador',
      folder_h: '¿Dónde quieres la carpeta dravik?',
      folder_p: 'Todo lo que hay en esta carpeta se mantiene igual que tu dravik, en los dos sentidos. Elige una carpeta vacía o una cuyos archivos quieras tener en dravik.',
      choose: 'Elegir…',
      continue: 'Continuar',
      err_folder: 'Esa carpeta no se puede usar. Elige una carpeta dentro de tu carpeta personal, no la carpeta personal en sí.',
      err_already: 'La carpeta ya está elegida y no se puede mover en esta versión.',
      signin_h: 'Conecta este ordenador',
      signin_p: 'Tu navegador abrirá dravik. Acepta allí y este ordenador recibirá su propia clave. Aquí no se escribe ninguna contraseña.',
      signin: 'Iniciar sesión en el navegador',
      waiting: 'Esperando a que aceptes en el navegador…',
      first_h: 'Todo listo para empezar',
      first_wait: 'Revisando los dos lados…',
      c_send: 'Por enviar a dravik',
      c_fetch: 'Por traer de dravik',
      c_same: 'Ya son iguales',
      c_both: 'Distintos en los dos lados (se guardan las dos copias)',
      first_note: 'La primera vez no se borra nada.',
      start: 'Empezar a sincronizar',
      up: 'Al día',
      syncing: 'Sincronizando…',
      paused: 'En pausa',
      offline: 'Sin conexión',
      attention: 'Necesita tu atención',
      signedout: 'Sesión cerrada',
      offline_note: 'Se volverá a intentar en breve.',
      signedout_note: 'Inicia sesión otra vez para seguir.',
      looking: 'Buscando cambios',
      fetching: 'Trayendo: ',
      sending: 'Enviando: ',
      held: 'Se quitaron {n} archivos de este ordenador. ¿Quitarlos también de dravik? Irían a la Papelera de dravik.',
      bring_back: 'Recuperarlos',
      remove_dravik: 'Quitar de dravik',
      held_in: 'Se quitaron {n} archivos en dravik. ¿Quitarlos también de este ordenador? Irían a la papelera de este ordenador.',
      keep_here: 'Conservarlos',
      remove_here: 'Quitar aquí',
      full: 'Tu dravik está lleno. Algunos archivos no se enviaron.',
      odd_h: 'Sin sincronizar',
      last: 'Última revisión: enviados {a}, traídos {b}, al día {c}',
      open: 'Abrir carpeta',
      pause: 'Pausar',
      resume: 'Reanudar',
      now: 'Sincronizar ahora',
      signout: 'Cerrar sesión en este ordenador',
      a_folder: 'Carpeta',
      a_device: 'Este ordenador',
      r_name: 'Este nombre no se puede usar en dravik.',
      r_here: 'Este nombre no se puede usar en este ordenador.',
      r_open: 'Esta carpeta no se puede abrir.',
      r_read: 'Este archivo no se puede leer.',
      r_caps_file: 'Aquí hay un archivo con el mismo nombre, solo que con otras mayúsculas. Este ordenador no puede guardar los dos.',
      r_caps_dir: 'Aquí hay una carpeta con el mismo nombre, solo que con otras mayúsculas. Este ordenador no puede guardar las dos.',
      r_online: 'Esta carpeta está configurada para quedarse solo en dravik. Vuelve a activarla en Carpetas en este ordenador para sincronizar esto.'
    },
    ko: {
      settings: '설정',
      back: '‹ 뒤로',
      save: '저장',
      fold_h: '이 컴퓨터에 둘 폴더',
      fold_p: '끈 폴더는 dravik에만 남습니다. 이 컴퓨터의 사본은 지워지고, dravik에서는 아무것도 지워지지 않습니다. 다시 켜면 돌아옵니다.',
      fold_none: '아직 dravik에 폴더가 없습니다.',
      fold_done: '저장했습니다. 다음 확인 때 이 컴퓨터의 사본이 지워집니다.',
      speed_h: '속도',
      up_l: '보내기',
      down_l: '가져오기',
      no_limit: '제한 없음',
      start_h: '시작',
      login_l: '이 컴퓨터가 시작될 때 dravik 열기',
      update_p: 'dravik 새 버전이 준비되었습니다.',
      update_go: '다운로드',
      version: '버전 {v}',
      files_n: '파일 {n}개',
      files_1: '파일 1개',
      move_h: 'dravik를 응용 프로그램 폴더로 옮기기',
      move_p: 'dravik가 설치 프로그램에서 실행되고 있습니다. 응용 프로그램 폴더에 있으면 설치 프로그램을 닫은 뒤에도 계속 실행되고, Mac이 시작될 때 열립니다.',
      move_go: '응용 프로그램 폴더로 옮기기',
      move_later: '나중에',
      move_wait: '옮기는 중…',
      move_err: 'dravik를 옮기지 못했습니다. dravik를 종료하고 응용 프로그램 폴더로 끌어다 놓은 다음, 그곳에서 여세요.',
      root_h: 'dravik 폴더',
      move: '옮기기…',
      moved: '옮겼습니다. 이제 이곳에서 동기화를 계속합니다.',
      m_same: 'dravik 폴더가 이미 그곳에 있습니다.',
      m_inside: '그 위치는 dravik 폴더나 다른 동기화 폴더 안에 있습니다.',
      m_exists: '그곳에 이미 파일이 든 dravik 폴더가 있습니다.',
      m_disk: '그 위치는 다른 디스크에 있습니다. 같은 디스크에서 위치를 고르세요.',
      m_folder: '그 폴더는 사용할 수 없습니다.',
      pairs_h: '다른 폴더',
      pairs_p: '각 폴더는 이 컴퓨터 이름 아래에 있는 dravik의 자기 위치와 동기화됩니다.',
      pairs_none: '아직 없습니다. 예를 들어 문서나 데스크톱 폴더를 추가할 수 있습니다.',
      pair_add: '폴더 추가…',
      pair_both: '양방향',
      pair_backup: '백업만',
      pair_remove: '동기화 중지',
      p_inside: '그 폴더는 dravik 폴더나 다른 동기화 폴더 안에 있거나, 그런 폴더를 포함하고 있습니다.',
      p_taken: '다른 폴더가 이미 dravik의 그 위치와 동기화하고 있습니다.',
      when_h: '동기화 시점',
      w_now: '파일이 바뀌면 바로',
      w_15: '15분마다',
      w_60: '1시간마다',
      w_day: '하루에 한 번',
      w_every: '{n}분마다',
      w_hours: '정해진 시간에만',
      w_manual: '지금 동기화를 누를 때만',
      w_from: '시작',
      w_to: '끝',
      battery_l: '배터리 사용 중이거나 저전력 모드일 때는 기다리기',
      skip_h: '동기화하지 않을 항목',
      skip_p: '양쪽 모두 지금 있는 곳에 그대로 둡니다. 아무것도 삭제하지 않습니다.',
      types_l: '파일 형식',
      names_l: '이름',
      max_l: '다음보다 큰 파일',
      saved: '저장했습니다.',
      alerts_h: '알림',
      alerts_l: '동기화에 내 확인이 필요하거나 동기화가 멈추면 알리기',
      od_h: '필요할 때 받는 파일',
      od_l: '파일을 열 때만 다운로드하기',
      od_p: 'dravik의 파일이 여기에 보이지만, 열기 전에는 공간을 차지하지 않습니다. 파일이나 폴더를 오른쪽 클릭해 이 기기에 항상 유지 또는 공간 확보를 고르세요.',
      od_off: '끄면 디스크에 공간이 있는 경우 먼저 모든 파일을 이 컴퓨터로 가져옵니다.',
      wait: '대기 중',
      next_at: '다음 동기화: {t}',
      wait_hours: '{a}부터 {b}까지 동기화합니다',
      wait_manual: '지금 동기화를 누르면 동기화합니다',
      wait_battery: '배터리 사용 중입니다. 이 컴퓨터에 전원이 연결되면 동기화합니다.',
      wait_lowpower: '저전력 모드가 켜져 있습니다. 꺼지면 동기화합니다.',
      paused_until: '{t}까지',
      pause_hour: '1시간 동안',
      pause_tomorrow: '내일 아침까지',
      pause_always: '다시 시작할 때까지',
      a_others: '함께 동기화됨',
      other_pc: '다른 컴퓨터',
      folder_h: 'dravik 폴더를 어디에 둘까요?',
      folder_p: '이 폴더의 모든 내용은 dravik와 양방향으로 똑같이 유지됩니다. 빈 폴더나, dravik에 넣을 파일이 있는 폴더를 고르세요.',
      choose: '선택…',
      continue: '계속',
      err_folder: '그 폴더는 사용할 수 없습니다. 홈 폴더 자체가 아니라 홈 폴더 안에 있는 폴더를 고르세요.',
      err_already: '폴더는 이미 정해졌고, 이 버전에서는 옮길 수 없습니다.',
      signin_h: '이 컴퓨터 연결하기',
      signin_p: '브라우저에서 dravik가 열립니다. 그곳에서 허용하면 이 컴퓨터가 자체 키를 받습니다. 여기서는 비밀번호를 입력하지 않습니다.',
      signin: '브라우저로 로그인',
      waiting: '브라우저에서 허용하기를 기다리는 중…',
      first_h: '시작할 준비가 되었습니다',
      first_wait: '양쪽을 살펴보는 중…',
      c_send: 'dravik로 보낼 파일',
      c_fetch: 'dravik에서 가져올 파일',
      c_same: '이미 같은 파일',
      c_both: '양쪽에서 다른 파일 (두 사본 모두 보관)',
      first_note: '처음 동기화할 때는 아무것도 삭제하지 않습니다.',
      start: '동기화 시작',
      up: '최신 상태',
      syncing: '동기화 중…',
      paused: '일시 중지됨',
      offline: '연결 없음',
      attention: '확인이 필요합니다',
      signedout: '로그아웃됨',
      offline_note: '잠시 후 다시 시도합니다.',
      signedout_note: '계속하려면 다시 로그인하세요.',
      looking: '변경 사항 확인 중',
      fetching: '가져오는 중: ',
      sending: '보내는 중: ',
      held: '이 컴퓨터에서 파일 {n}개가 삭제되었습니다. dravik에서도 삭제할까요? dravik 휴지통으로 이동합니다.',
      bring_back: '되돌리기',
      remove_dravik: 'dravik에서 삭제',
      held_in: 'dravik에서 파일 {n}개가 삭제되었습니다. 이 컴퓨터에서도 삭제할까요? 이 컴퓨터의 휴지통으로 이동합니다.',
      keep_here: '그대로 두기',
      remove_here: '여기서도 삭제',
      full: 'dravik가 가득 찼습니다. 일부 파일을 보내지 못했습니다.',
      odd_h: '동기화되지 않은 항목',
      last: '마지막 확인: 보냄 {a}, 가져옴 {b}, 동기화됨 {c}',
      open: '폴더 열기',
      pause: '일시 중지',
      resume: '다시 시작',
      now: '지금 동기화',
      signout: '이 컴퓨터에서 로그아웃',
      a_folder: '폴더',
      a_device: '이 컴퓨터',
      r_name: '이 이름은 dravik에서 사용할 수 없습니다.',
      r_here: '이 이름은 이 컴퓨터에서 사용할 수 없습니다.',
      r_open: '이 폴더를 열 수 없습니다.',
      r_read: '이 파일을 읽을 수 없습니다.',
      r_caps_file: '여기에 대소문자만 다른 같은 이름의 파일이 있습니다. 이 컴퓨터에는 둘 다 둘 수 없습니다.',
      r_caps_dir: '여기에 대소문자만 다른 같은 이름의 폴더가 있습니다. 이 컴퓨터에는 둘 다 둘 수 없습니다.',
      r_online: "이 폴더는 dravik에만 두도록 설정되어 있습니다. 동기화하려면 '이 컴퓨터에 둘 폴더'에서 다시 켜세요."
    }
  };

  const has = (obj, key) => obj != null && Object.prototype.hasOwnProperty.call(obj, key);
  const $ = (id) => document.getElementById(id);
  const noop = () => {};
  // A rejected call carries the shell's error string; anything else is shown by its message.
  const errText = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));

  const navLang = String(navigator.language || '').slice(0, 2).toLowerCase();

  let lang = has(W, navLang) ? navLang : 'en';
  let V = null;
  let lastReport = null;
  let planFor = '';
  let moveLater = false;
  let inSettings = false;
  let S = null;
  // The report whose removal question was answered: the shell keeps handing out the status that
  // carries it until the runner's next pass, and the question must not come back meanwhile.
  let answered = null;

  // Sequence numbers keep an older answer of `view` from overwriting a newer one, and keep an
  // event that arrived while `view` was on its way from being overwritten by that answer.
  let viewAsked = 0;
  let refreshAsked = 0;
  let statusEvents = 0;
  let updateEvents = 0;
  let pauseKnownAt = 0;

  // ---- texts ----

  function t(key, vals) {
    const own = has(W[lang], key) ? W[lang][key] : '';
    const text = own || (has(W.en, key) && W.en[key]) || key;
    return text.replace(/\{(\w+)\}/g, (whole, name) =>
      has(vals, name) && vals[name] !== undefined && vals[name] !== null ? String(vals[name]) : '');
  }

  function words() {
    document.documentElement.lang = lang;
    for (const el of document.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  }

  const SECTIONS = ['s-move', 's-folder', 's-signin', 's-first', 's-status', 's-settings'];

  // A screen that comes into view starts at its top, not where the last one was scrolled to.
  function show(id) {
    const changed = $(id).hidden;
    for (const s of SECTIONS) $(s).hidden = s !== id;
    if (changed) document.querySelector('main').scrollTop = 0;
  }

  // ---- time and size labels ----

  function sameDay(a, b) {
    return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  }

  function clock(at) {
    const when = new Date(Number(at) * 1000);
    if (Number.isNaN(when.getTime())) return '';
    const opts = sameDay(when, new Date())
      ? { hour: 'numeric', minute: '2-digit' }
      : { weekday: 'short', hour: 'numeric', minute: '2-digit' };
    return new Intl.DateTimeFormat(lang, opts).format(when);
  }

  function hourName(h) {
    const hour = ((Math.trunc(Number(h)) % 24) + 24) % 24;
    if (!Number.isFinite(hour)) return String(h);
    // A day on which the hour exists: a clock change may skip it on some days.
    for (let day = 3; day < 10; day++) {
      const d = new Date(2001, 0, day, hour, 0, 0);
      if (d.getHours() === hour) return new Intl.DateTimeFormat(lang, { hour: 'numeric' }).format(d);
    }
    return String(hour);
  }

  function speed(k) {
    if (k === 0) return t('no_limit');
    if (k >= 1000) return String(k / 1000) + ' MB/s';
    return k + ' KB/s';
  }

  function mb(n) {
    if (n === 0) return t('no_limit');
    if (n >= 1000) return String(n / 1000) + ' GB';
    return n + ' MB';
  }

  function bytes(n) {
    const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
    let v = Number(n) || 0;
    let u = 0;
    while (v >= 1024 && u < units.length - 1) {
      v /= 1024;
      u++;
    }
    if (u === 0) return Math.round(v) + ' ' + units[0];
    const shown = v < 10 ? Math.round(v * 10) / 10 : Math.round(v);
    return shown + ' ' + units[u];
  }

  const grouped = new Intl.NumberFormat();

  // ---- screen choice ----

  function signedOutStatus() {
    return { state: 'SignedOut', note: '', report: null, wait: null };
  }

  async function refresh() {
    const mine = ++refreshAsked;
    const asked = ++viewAsked;
    const eventsBefore = statusEvents;
    const updatesBefore = updateEvents;
    let v;
    try {
      v = await invoke('view');
    } catch (e) {
      return;
    }
    if (mine !== refreshAsked || !v || typeof v !== 'object') return;
    if (V && statusEvents !== eventsBefore) v.status = V.status;
    if (V && updateEvents !== updatesBefore) v.update = V.update;
    if (V && pauseKnownAt > asked) {
      v.paused = V.paused;
      v.pause_until = V.pause_until;
    }
    pauseKnownAt = Math.max(pauseKnownAt, asked);
    V = v;
    if (V.configured && has(W, V.lang)) lang = V.lang;
    words();
    if (V.installer && !moveLater) {
      show('s-move');
    } else if (!V.configured) {
      if ($('folder').value === '') $('folder').value = V.suggested || '';
      show('s-folder');
    } else if (!V.signed_in && !V.started) {
      show('s-signin');
    } else if (!V.started) {
      show('s-first');
      firstLook();
    } else if (!inSettings) {
      fillAbout();
      show('s-status');
      // Remember the signed-out status too, so that a later redraw keeps showing it.
      if (!V.signed_in) V.status = signedOutStatus();
      render(V.status);
    }
  }

  // ---- first run ----

  async function moveToApps() {
    const go = $('move-go');
    go.disabled = true;
    $('move-wait').hidden = false;
    $('move-err').hidden = true;
    try {
      await invoke('move_to_apps');
    } catch (e) {
      $('move-err').textContent = t('move_err');
      $('move-err').hidden = false;
    }
    go.disabled = false;
    $('move-wait').hidden = true;
  }

  async function chooseFolder() {
    try {
      const path = await invoke('choose_folder');
      if (typeof path === 'string') $('folder').value = path;
    } catch (e) {
      // A picker that failed changes nothing, as a cancelled one.
    }
  }

  const SETUP_ERRORS = { already: 'err_already', folder: 'err_folder' };

  async function setUp() {
    const err = $('folder-err');
    err.hidden = true;
    try {
      await invoke('setup', { folder: $('folder').value, lang: lang });
    } catch (e) {
      const word = errText(e);
      err.textContent = has(SETUP_ERRORS, word) ? t(SETUP_ERRORS[word]) : word;
      err.hidden = false;
      return;
    }
    refresh();
  }

  async function signIn(button, waitLine, errLine) {
    button.disabled = true;
    if (waitLine) waitLine.hidden = false;
    if (errLine) errLine.hidden = true;
    try {
      await invoke('sign_in');
    } catch (e) {
      if (errLine) {
        errLine.textContent = errText(e);
        errLine.hidden = false;
      }
    }
    button.disabled = false;
    if (waitLine) waitLine.hidden = true;
    refresh();
  }

  async function firstLook() {
    if (planFor === V.folder) return;
    planFor = V.folder;
    $('first-wait').hidden = false;
    for (const id of ['first-counts', 'first-note', 'first-go', 'first-err']) $(id).hidden = true;
    try {
      const c = await invoke('first_plan');
      $('c-send').textContent = String(Number(c.send) || 0);
      $('c-fetch').textContent = String(Number(c.fetch) || 0);
      $('c-same').textContent = String(Number(c.same) || 0);
      $('c-both').textContent = String(Number(c.both) || 0);
      $('c-both-row').hidden = (Number(c.both) || 0) === 0;
      $('first-counts').hidden = false;
      $('first-note').hidden = false;
      $('first-go').hidden = false;
    } catch (e) {
      planFor = '';
      $('first-err').textContent = errText(e);
      $('first-err').hidden = false;
      $('first-go').hidden = true;
    }
    $('first-wait').hidden = true;
  }

  async function startSyncing() {
    try {
      await invoke('start');
    } catch (e) {
      return;
    }
    refresh();
  }

  // ---- status screen ----

  const STATE_KEYS = {
    Syncing: 'syncing',
    UpToDate: 'up',
    Offline: 'offline',
    Paused: 'paused',
    SignedOut: 'signedout',
    Attention: 'attention',
    Waiting: 'wait'
  };

  function stateKey(st) {
    return st && has(STATE_KEYS, st.state) ? STATE_KEYS[st.state] : 'syncing';
  }

  function lastComponent(path) {
    const parts = String(path).split(/[/\\]/).filter((p) => p !== '');
    return parts.length ? parts[parts.length - 1] : String(path);
  }

  function fillAbout() {
    $('a-folder').textContent = V.folder || '';
    $('a-device').textContent = V.device || '';
    const others = Array.isArray(V.others) ? V.others : [];
    $('a-others-row').hidden = others.length === 0;
    $('a-others').textContent = others.map(lastComponent).join(', ');
  }

  function doing(note) {
    const n = String(note == null ? '' : note);
    if (n === 'Looking for changes') return t('looking');
    if (n.startsWith('Fetching ')) return t('fetching') + n.slice(9);
    if (n.startsWith('Sending ')) return t('sending') + n.slice(8);
    return n;
  }

  function waitNote(w) {
    switch (w.why) {
      case 'every':
        return w.at !== undefined && w.at !== null ? t('next_at', { t: clock(w.at) }) : '';
      case 'hours':
        return t('wait_hours', { a: hourName(w.from), b: hourName(w.to) });
      case 'manual':
        return t('wait_manual');
      case 'battery':
        return t('wait_battery');
      case 'lowpower':
        return t('wait_lowpower');
      default:
        return '';
    }
  }

  const REASONS = [
    [(s) => s === "This name can't be used in dravik.", 'r_name'],
    [(s) => s === "This name can't be used on this computer.", 'r_here'],
    [(s) => s === "This folder can't be opened.", 'r_open'],
    [(s) => s === "This file can't be read.", 'r_read'],
    [(s) => s.startsWith('A file here has the same name in other capitals'), 'r_caps_file'],
    [(s) => s.startsWith('A folder here has the same name in other capitals'), 'r_caps_dir'],
    [(s) => s === 'This folder is set to stay in dravik only. Turn it on again in Folders on this computer to sync this.', 'r_online']
  ];

  function reason(text) {
    const s = String(text == null ? '' : text);
    for (const [matches, key] of REASONS) if (matches(s)) return t(key);
    return s;
  }

  const count = (x) => Number(x) || 0;

  // Whether the page shows the pause as on. The shell's pause flag can be ahead of the runner
  // (a pause asked for during a pass) and the tray or the pause timer change it without telling
  // the page; while the runner reports syncing, the page never offers Resume.
  function pausedShown(key) {
    return !!(V && V.paused) && key !== 'syncing';
  }

  function noteOf(key, st, r) {
    if (key === 'syncing' && st) return doing(st.note);
    if (key === 'offline') return t('offline_note');
    if (key === 'signedout') return t('signedout_note');
    if (key === 'attention' && !st.report) return String(st.note == null ? '' : st.note);
    if (key === 'attention' && r && r.full === true) return t('full');
    if (key === 'paused' && V && V.pause_until !== undefined && V.pause_until !== null) {
      return t('paused_until', { t: clock(V.pause_until) });
    }
    if ((key === 'wait' || key === 'up') && st.wait) return waitNote(st.wait);
    return '';
  }

  function render(st) {
    const key = stateKey(st);
    if (st && st.report && (answered === null || JSON.stringify(st.report) !== answered)) {
      lastReport = st.report;
      answered = null;
    }
    const r = lastReport;

    $('state-dot').className = 'pip ' + key;
    $('state-title').textContent = t(key);
    $('state-note').textContent = noteOf(key, st, r);

    let question = null;
    if (r && key !== 'signedout') {
      if (count(r.held) !== 0) question = 'held';
      else if (count(r.held_in) !== 0) question = 'held_in';
    }
    $('ask').hidden = question === null;
    if (question === 'held') {
      $('ask-text').textContent = t('held', { n: count(r.held) });
      $('ask-keep').textContent = t('bring_back');
      $('ask-remove').textContent = t('remove_dravik');
    } else if (question === 'held_in') {
      $('ask-text').textContent = t('held_in', { n: count(r.held_in) });
      $('ask-keep').textContent = t('keep_here');
      $('ask-remove').textContent = t('remove_here');
    }

    $('last').textContent = r ? t('last', { a: count(r.sent), b: count(r.fetched), c: count(r.same) }) : '';

    const items = r
      ? [].concat(Array.isArray(r.odd) ? r.odd : [], Array.isArray(r.problems) ? r.problems : [])
      : [];
    const list = $('odd');
    list.replaceChildren();
    for (const item of items.slice(0, 200)) {
      const pair = Array.isArray(item) ? item : [item, ''];
      const li = document.createElement('li');
      li.append(document.createTextNode(String(pair[0] == null ? '' : pair[0])));
      const why = document.createElement('span');
      why.textContent = reason(pair[1]);
      li.append(why);
      list.append(li);
    }
    $('odd-box').hidden = items.length === 0;

    const paused = pausedShown(key);
    const out = key === 'signedout';
    $('pause').textContent = t(paused ? 'resume' : 'pause');
    $('pause').hidden = out;
    $('now').hidden = out;
    if (out || paused) $('pause-for').hidden = true;
    $('signin-again').hidden = !out;
    $('signout').hidden = out;
    $('update-line').hidden = !V || !V.update;
  }

  async function pauseClicked() {
    if (pausedShown(stateKey(V && V.status))) {
      try {
        await invoke('pause', { on: false });
      } catch (e) {
        // Nothing to show; the refresh below shows what the shell holds.
      }
      refresh();
    } else {
      $('pause-for').hidden = !$('pause-for').hidden;
    }
  }

  async function pauseFor(event) {
    const button = event.target instanceof Element ? event.target.closest('button[data-how]') : null;
    if (!button || !$('pause-for').contains(button)) return;
    $('pause-for').hidden = true;
    try {
      await invoke('pause', { on: true, how: button.dataset.how });
    } catch (e) {
      // As above.
    }
    refresh();
  }

  function answer(remove) {
    answered = lastReport ? JSON.stringify(lastReport) : null;
    $('ask').hidden = true;
    lastReport = null;
    invoke('answer', { remove: remove }).catch(noop);
  }

  async function signOut() {
    try {
      await invoke('sign_out');
    } catch (e) {
      // Signing out cannot fail; the refresh shows the outcome either way.
    }
    refresh();
  }

  // The pause state in `V` is only as fresh as the last `view`, while the tray and the pause
  // timer change it without a word to the page. Every status that may follow such a change
  // reads it again; the frequent progress statuses of a pass do not.
  let pauseReading = false;
  let pauseReadAgain = false;

  async function rereadPause() {
    if (pauseReading) {
      pauseReadAgain = true;
      return;
    }
    pauseReading = true;
    try {
      do {
        pauseReadAgain = false;
        const asked = ++viewAsked;
        const eventsBefore = statusEvents;
        let v;
        try {
          v = await invoke('view');
        } catch (e) {
          break;
        }
        if (!V || !v || typeof v !== 'object' || asked < pauseKnownAt) continue;
        if (v.configured !== V.configured || v.signed_in !== V.signed_in || v.started !== V.started) {
          refresh();
          break;
        }
        pauseKnownAt = asked;
        V.paused = !!v.paused;
        V.pause_until = v.paused ? v.pause_until : null;
        // With no event in between, the shell's stored status is the newest there is.
        if (statusEvents === eventsBefore && v.status && V.signed_in) V.status = v.status;
        render(V.status);
      } while (pauseReadAgain);
    } finally {
      pauseReading = false;
    }
  }

  function onStatus(st) {
    if (!V || !V.started || !st || typeof st !== 'object') return;
    statusEvents++;
    if (st.state === 'SignedOut' && V.signed_in) {
      refresh();
      return;
    }
    const before = V.status ? V.status.state : null;
    V.status = st;
    if (st.state === 'Syncing') answered = null;
    // The runner publishes Paused only while paused, and any other state once it goes on.
    if (st.state === 'Paused') {
      V.paused = true;
    } else {
      V.paused = false;
      V.pause_until = null;
    }
    render(st);
    if (!(st.state === 'Syncing' && before === 'Syncing')) rereadPause();
  }

  function onUpdate(update) {
    updateEvents++;
    if (V) {
      V.update = update;
      render(V.status);
    }
    if (S) {
      S.update = update;
      $('update-box').hidden = !update;
    }
  }

  // ---- settings screen ----

  const LIMITS = [0, 100, 500, 1000, 2000, 5000, 10000];
  const SIZES = [0, 100, 500, 1000, 2000, 4000, 10000];
  const WHEN_CHOICES = ['now', 'every:15', 'every:60', 'every:1440', 'hours', 'manual'];

  function opts(select, values, label, current) {
    select.replaceChildren();
    for (const v of values) {
      const o = document.createElement('option');
      o.value = String(v);
      o.textContent = label(v);
      select.append(o);
    }
    select.value = String(current);
  }

  function withCurrent(list, current) {
    if (list.includes(current)) return list.slice();
    return list.concat([current]).sort((a, b) => a - b);
  }

  function whenLabel(choice) {
    if (choice === 'every:15') return t('w_15');
    if (choice === 'every:60') return t('w_60');
    if (choice === 'every:1440') return t('w_day');
    if (choice.startsWith('every:')) return t('w_every', { n: choice.slice(6) });
    return t('w_' + choice);
  }

  const asList = (x) => (Array.isArray(x) ? x : []);

  function isOff(path) {
    return asList(S.skip).some((s) => path === s || path.startsWith(s + '/'));
  }

  function folderBoxes() {
    return Array.from($('folders').querySelectorAll('input[type="checkbox"]'));
  }

  // A sub-folder can only be kept when its top folder is.
  function coupleFolders() {
    const boxes = folderBoxes();
    const byPath = new Map(boxes.map((b) => [b.dataset.f, b]));
    for (const box of boxes) {
      const path = box.dataset.f;
      const cut = path.indexOf('/');
      const parent = cut >= 0 ? byPath.get(path.slice(0, cut)) : undefined;
      if (parent && !parent.checked) {
        box.disabled = true;
        box.checked = false;
      } else {
        box.disabled = false;
      }
    }
  }

  function drawFolders() {
    const list = $('folders');
    list.replaceChildren();
    const folders = asList(S.folders);
    const computers = asList(S.computers);
    for (const f of folders) {
      const path = String(f.path);
      const parts = path.split('/');
      const li = document.createElement('li');
      if (parts.length > 1) li.className = 'sub';
      const label = document.createElement('label');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.dataset.f = path;
      box.checked = !isOff(path);
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = parts.length > 1 ? parts[parts.length - 1] : path;
      const note = document.createElement('span');
      note.className = 'small';
      const bits = [];
      if (computers.includes(path)) bits.push(t('other_pc'));
      const files = count(f.files);
      if (files !== 0) {
        bits.push(bytes(f.size) + ' · ' + (files === 1 ? t('files_1') : t('files_n', { n: grouped.format(files) })));
      }
      note.textContent = bits.join(' · ');
      label.append(box, name, note);
      li.append(label);
      list.append(li);
    }
    const none = folders.length === 0;
    $('fold-none').hidden = !none;
    $('fold-save').hidden = none;
    list.hidden = none;
    coupleFolders();
    $('fold-save').disabled = true;
    $('fold-done').hidden = true;
  }

  function folderChanged(event) {
    const box = event.target;
    if (!(box instanceof HTMLInputElement) || box.type !== 'checkbox') return;
    const path = box.dataset.f;
    if (!path.includes('/') && box.checked) {
      for (const other of folderBoxes()) if (other.dataset.f.startsWith(path + '/')) other.checked = true;
    }
    coupleFolders();
    $('fold-save').disabled = false;
    $('fold-done').hidden = true;
  }

  async function saveFolders() {
    const unticked = folderBoxes().filter((b) => !b.checked && !b.disabled).map((b) => b.dataset.f);
    const shown = new Set(asList(S.folders).map((f) => String(f.path)));
    const kept = asList(S.skip).filter((s) => !shown.has(s));
    const skip = Array.from(new Set(unticked.concat(kept)));
    try {
      await invoke('set_folders', { skip: skip });
    } catch (e) {
      return;
    }
    $('fold-save').disabled = true;
    $('fold-done').hidden = false;
  }

  function drawPairs() {
    const list = $('pairs');
    list.replaceChildren();
    const pairs = asList(S.pairs);
    for (const p of pairs) {
      const li = document.createElement('li');
      const where = document.createElement('span');
      where.className = 'where';
      where.textContent = String(p.local);
      const there = document.createElement('span');
      there.className = 'there';
      there.textContent = ['dravik'].concat(String(p.there).split('/').filter((c) => c !== '')).join(' › ');
      const row = document.createElement('div');
      row.className = 'row';
      const mode = document.createElement('select');
      mode.setAttribute('aria-label', String(p.local));
      for (const [value, key] of [['both', 'pair_both'], ['backup', 'pair_backup']]) {
        const o = document.createElement('option');
        o.value = value;
        o.textContent = t(key);
        mode.append(o);
      }
      mode.value = p.backup ? 'backup' : 'both';
      mode.addEventListener('change', () => {
        invoke('set_folder_mode', { id: String(p.id), backup: mode.value === 'backup' }).catch(noop);
      });
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'link';
      remove.textContent = t('pair_remove');
      remove.addEventListener('click', () => removePair(String(p.id)));
      row.append(mode, remove);
      li.append(where, there, row);
      list.append(li);
    }
    list.hidden = pairs.length === 0;
    $('pairs-none').hidden = pairs.length !== 0;
  }

  async function rereadSettings() {
    try {
      const s = await invoke('settings');
      if (s && typeof s === 'object') S = s;
    } catch (e) {
      return false;
    }
    return true;
  }

  async function removePair(id) {
    try {
      await invoke('remove_folder', { id: id });
    } catch (e) {
      return;
    }
    if (await rereadSettings()) drawPairs();
  }

  const PAIR_ERRORS = { folder: 'err_folder', inside: 'p_inside', taken: 'p_taken', there: 'r_name' };

  async function addPair() {
    const err = $('pair-err');
    err.hidden = true;
    let local;
    try {
      local = await invoke('choose_folder');
    } catch (e) {
      return;
    }
    if (typeof local !== 'string') return;
    try {
      const there = await invoke('suggest_there', { local: local });
      await invoke('add_folder', { local: local, there: String(there), backup: false });
    } catch (e) {
      const word = errText(e);
      err.textContent = has(PAIR_ERRORS, word) ? t(PAIR_ERRORS[word]) : word;
      err.hidden = false;
      return;
    }
    if (await rereadSettings()) drawPairs();
  }

  const MOVE_ERRORS = { same: 'm_same', inside: 'm_inside', exists: 'm_exists', disk: 'm_disk', folder: 'm_folder' };

  async function moveRoot() {
    const msg = $('root-msg');
    msg.hidden = true;
    try {
      const path = await invoke('move_folder');
      if (path === null || path === undefined) return;
      $('root').textContent = String(path);
      $('root').title = String(path);
      msg.className = 'quiet';
      msg.textContent = t('moved');
    } catch (e) {
      const word = errText(e);
      msg.className = 'err';
      msg.textContent = has(MOVE_ERRORS, word) ? t(MOVE_ERRORS[word]) : word;
    }
    msg.hidden = false;
  }

  function drawWhen() {
    const w = S.when || {};
    const current = w.mode === 'every' ? 'every:' + w.every : String(w.mode);
    const choices = WHEN_CHOICES.slice();
    if (!choices.includes(current)) choices.splice(4, 0, current);
    opts($('when'), choices, whenLabel, current);
    const hours = Array.from({ length: 24 }, (_, h) => h);
    opts($('when-from'), hours, hourName, w.from);
    opts($('when-to'), hours, hourName, w.to);
    $('when-hours').hidden = w.mode !== 'hours';
  }

  function saveWhen() {
    const choice = $('when').value;
    const every = choice.startsWith('every:');
    const when = {
      mode: every ? 'every' : choice,
      every: every ? Number(choice.slice(6)) : count(S.when && S.when.every),
      from: Number($('when-from').value),
      to: Number($('when-to').value)
    };
    S.when = when;
    $('when-hours').hidden = when.mode !== 'hours';
    invoke('set_when', { mode: when.mode, every: when.every, from: when.from, to: when.to }).catch(noop);
  }

  function drawRules() {
    const rules = S.rules || {};
    $('r-types').value = asList(rules.types).join(', ');
    $('r-names').value = asList(rules.names).join(', ');
    const max = count(rules.max_mb);
    opts($('r-max'), withCurrent(SIZES, max), mb, max);
    $('r-save').disabled = true;
    $('r-done').hidden = true;
  }

  function rulesTyped() {
    $('r-save').disabled = false;
    $('r-done').hidden = true;
  }

  async function saveRules() {
    let rules;
    try {
      rules = await invoke('set_rules', {
        types: $('r-types').value,
        names: $('r-names').value,
        maxMb: Number($('r-max').value)
      });
    } catch (e) {
      return;
    }
    if (S && rules && typeof rules === 'object') {
      S.rules = rules;
      $('r-types').value = asList(rules.types).join(', ');
      $('r-names').value = asList(rules.names).join(', ');
    }
    $('r-save').disabled = true;
    $('r-done').hidden = false;
  }

  function saveLimits() {
    invoke('set_limits', { up: Number($('lim-up').value), down: Number($('lim-down').value) }).catch(noop);
  }

  async function setLogin() {
    const box = $('login');
    try {
      const on = await invoke('set_login', { on: box.checked });
      box.checked = on === true;
    } catch (e) {
      // The box stays as the person set it.
    }
  }

  function drawSettings() {
    drawFolders();
    const up = count(S.up_kbps);
    const down = count(S.down_kbps);
    opts($('lim-up'), withCurrent(LIMITS, up), speed, up);
    opts($('lim-down'), withCurrent(LIMITS, down), speed, down);
    $('root').textContent = String(S.root == null ? '' : S.root);
    $('root').title = $('root').textContent;
    $('root-msg').hidden = true;
    drawPairs();
    drawWhen();
    $('battery').checked = S.battery === true;
    $('od-box').hidden = typeof S.on_demand !== 'boolean';
    $('ondemand').checked = S.on_demand === true;
    drawRules();
    $('alerts').checked = S.alerts === true;
    $('login').checked = S.login === true;
    $('version').textContent = t('version', { v: S.version });
    $('update-box').hidden = !S.update;
  }

  async function openSettings() {
    inSettings = true;
    show('s-settings');
    let s;
    try {
      s = await invoke('settings');
    } catch (e) {
      return;
    }
    if (!inSettings || !s || typeof s !== 'object') return;
    S = s;
    drawSettings();
  }

  function leaveSettings() {
    inSettings = false;
    refresh();
  }

  // ---- wiring ----

  $('move-go').addEventListener('click', moveToApps);
  $('move-later').addEventListener('click', () => {
    moveLater = true;
    refresh();
  });
  $('choose').addEventListener('click', chooseFolder);
  $('folder-go').addEventListener('click', setUp);
  $('signin').addEventListener('click', () => signIn($('signin'), $('signin-wait'), $('signin-err')));
  $('first-go').addEventListener('click', startSyncing);

  $('open').addEventListener('click', () => invoke('open_folder').catch(noop));
  // Sync now also ends a pause: the shell's answer comes after it ended it, so
  // the page reads the pause state again at once.
  $('now').addEventListener('click', () => invoke('sync_now').then(refresh, noop));
  $('pause').addEventListener('click', pauseClicked);
  $('pause-for').addEventListener('click', pauseFor);
  $('ask-keep').addEventListener('click', () => answer(false));
  $('ask-remove').addEventListener('click', () => answer(true));
  $('signout').addEventListener('click', signOut);
  $('signin-again').addEventListener('click', () => signIn($('signin-again'), null, null));
  $('to-settings').addEventListener('click', openSettings);

  $('set-back').addEventListener('click', leaveSettings);
  $('root-move').addEventListener('click', moveRoot);
  $('pair-add').addEventListener('click', addPair);
  $('folders').addEventListener('change', folderChanged);
  $('fold-save').addEventListener('click', saveFolders);
  for (const id of ['when', 'when-from', 'when-to']) $(id).addEventListener('change', saveWhen);
  $('battery').addEventListener('change', (e) => invoke('set_battery', { on: e.target.checked }).catch(noop));
  $('ondemand').addEventListener('change', (e) => invoke('set_on_demand', { on: e.target.checked }).catch(noop));
  $('alerts').addEventListener('change', (e) => invoke('set_alerts', { on: e.target.checked }).catch(noop));
  $('login').addEventListener('change', setLogin);
  $('r-types').addEventListener('input', rulesTyped);
  $('r-names').addEventListener('input', rulesTyped);
  $('r-max').addEventListener('change', rulesTyped);
  $('r-save').addEventListener('click', saveRules);
  $('lim-up').addEventListener('change', saveLimits);
  $('lim-down').addEventListener('change', saveLimits);

  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target.closest('[data-go="download"]') : null;
    if (target) invoke('open_download').catch(noop);
  });

  window.addEventListener('focus', () => {
    if (!inSettings) refresh();
  });

  listen('status', onStatus);
  listen('update', onUpdate);

  refresh();
})();
