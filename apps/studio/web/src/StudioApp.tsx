// The root component: holds the page state record and runs every action.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { CoreInfo, CoreMode, PageState, SealGate } from "./model";
import { DEMO_MARK, initialState, sampleDraft, emptyDraft } from "./model";
import { validateDraft } from "./gate";
import { renderAuthoredMarkdown } from "./markdown";
import {
  detectCoreMode,
  requestAuthoring,
  requestCard,
  requestExport,
  requestSeal,
  requestVerifyPackage,
  requestVerifySoul,
} from "./native";
import * as transitions from "./state";
import type { FocusAfter } from "./focusReturn";
import { useFocusReturn } from "./focusReturn";
import { Frame } from "./screens/Frame";
import { WelcomeScreen } from "./screens/WelcomeScreen";
import { MapScreen } from "./screens/MapScreen";
import { ReviewScreen } from "./screens/ReviewScreen";
import { SealScreen } from "./screens/SealScreen";
import { VerifyScreen } from "./screens/VerifyScreen";
import { ExportScreen } from "./screens/ExportScreen";
import type { Actions, ScreenProps } from "./screens/props";

const TOAST_MS = 4000;

export function StudioApp() {
  const [page, setPage] = useState<PageState>(initialState);
  const [coreMode, setCoreMode] = useState<CoreMode>("detecting");
  const [coreInfo, setCoreInfo] = useState<CoreInfo | null>(null);
  const [busy, setBusy] = useState(false);
  const [toast, setToast] = useState<string | null>(null);

  // Mirrors of the latest values, so that async actions build on what is current.
  const pageRef = useRef(page);
  const busyRef = useRef(false);
  const coreModeRef = useRef<CoreMode>("detecting");
  const rootRef = useRef<HTMLDivElement>(null);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const commit = useCallback((next: PageState) => {
    pageRef.current = next;
    setPage(next);
  }, []);

  const showToast = useCallback((text: string | null) => {
    if (!text) return;
    if (toastTimer.current !== null) clearTimeout(toastTimer.current);
    setToast(text);
    toastTimer.current = setTimeout(() => {
      toastTimer.current = null;
      setToast(null);
    }, TOAST_MS);
  }, []);

  useEffect(() => {
    let live = true;
    detectCoreMode().then((detection) => {
      if (!live) return;
      coreModeRef.current = detection.mode;
      setCoreMode(detection.mode);
      setCoreInfo(detection.info);
    });
    return () => {
      live = false;
      if (toastTimer.current !== null) clearTimeout(toastTimer.current);
      toastTimer.current = null;
    };
  }, []);

  // A new screen or step starts at the top of the window, with focus on its heading so
  // that keyboard and screen-reader users land on it and not on the body. A layout
  // effect, so that it runs before a screen's own effects (a result scrolled into view).
  const shownView = useRef(`${page.screen}/${page.mapStep}`);
  useLayoutEffect(() => {
    const view = `${page.screen}/${page.mapStep}`;
    if (view === shownView.current) return;
    shownView.current = view;
    window.scrollTo(0, 0);
    rootRef.current?.querySelector<HTMLElement>(".screen h1")?.focus({ preventScroll: true });
  }, [page.screen, page.mapStep]);

  // Edits that are not sealed are lost with the page. Reloading asks first (the window
  // turns the leave question into its own), and the root element says so to the window,
  // which asks before it closes.
  useEffect(() => {
    if (!page.unsealedEdits) return;
    // A text in returnValue is what makes every engine ask; the text itself is not shown.
    const ask = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = transitions.DISCARD_UNSEALED;
      return transitions.DISCARD_UNSEALED;
    };
    const root = document.documentElement;
    root.setAttribute("data-unsealed-edits", "true");
    window.addEventListener("beforeunload", ask);
    return () => {
      root.removeAttribute("data-unsealed-edits");
      window.removeEventListener("beforeunload", ask);
    };
  }, [page.unsealedEdits]);

  const focusReturn = useFocusReturn(rootRef, busy);

  // Runs one native call at a time; the flag clears whatever happens. The work says where
  // the focus goes afterwards (the control that started it, unless it says "result").
  const runBusy = useCallback(
    async (work: () => Promise<FocusAfter | void>) => {
      if (busyRef.current) return;
      busyRef.current = true;
      focusReturn.begin(pageRef.current.screen);
      setBusy(true);
      let focusAfter: FocusAfter = "opener";
      try {
        focusAfter = (await work()) ?? "opener";
      } finally {
        focusReturn.end(focusAfter, pageRef.current.screen);
        busyRef.current = false;
        setBusy(false);
      }
    },
    [focusReturn],
  );

  const gate = useMemo(() => validateDraft(page.draft), [page.draft]);
  const preview = useMemo(() => renderAuthoredMarkdown(page.draft, "pending"), [page.draft]);

  const actions: Actions = useMemo(() => {
    const author = () =>
      runBusy(async () => {
        const answer = await requestAuthoring(pageRef.current.draft);
        const result = transitions.applyAuthoring(pageRef.current, answer);
        commit(result.state);
        showToast(result.toast);
      });
    // A new draft over unsealed edits only when the user says to discard them.
    const keepsUnsealedEdits = () =>
      pageRef.current.unsealedEdits && !window.confirm(transitions.DISCARD_UNSEALED);
    return {
      mapNewSoul: () => {
        if (keepsUnsealedEdits()) return;
        commit(transitions.startMapping(emptyDraft()));
      },
      loadSample: () => {
        if (keepsUnsealedEdits()) return;
        commit(transitions.startMapping(sampleDraft()));
        showToast(transitions.SAMPLE_LOADED);
      },
      verifyChosenPackage: () =>
        runBusy(async () => {
          const view = await requestVerifyPackage();
          if (!view) return "opener";
          commit(transitions.applyVerification(pageRef.current, view, true));
          return "result";
        }),
      editDraft: (draft) => commit(transitions.updateDraft(pageRef.current, draft)),
      goToStep: (step) => commit({ ...pageRef.current, mapStep: step }),
      continueMapping: () => {
        const next = transitions.nextStep(pageRef.current.mapStep);
        if (next) commit({ ...pageRef.current, mapStep: next });
        else void author();
      },
      backFromMapping: () => commit({ ...pageRef.current, screen: "welcome" }),
      backFromReview: () => commit({ ...pageRef.current, screen: "map", mapStep: "disciplines" }),
      setReviewed: (value) => {
        if (pageRef.current.reviewedSoulMd !== value) commit({ ...pageRef.current, reviewedSoulMd: value });
      },
      setAcknowledged: (value) => commit({ ...pageRef.current, acknowledgedBedrock: value }),
      seal: () => {
        const current = pageRef.current;
        if (!transitions.sealEnabled(current, validateDraft(current.draft), coreModeRef.current, busyRef.current)) {
          return;
        }
        void runBusy(async () => {
          const answer = await requestSeal(pageRef.current.draft);
          const result = transitions.applySeal(pageRef.current, answer);
          commit(result.state);
          showToast(result.toast);
        });
      },
      copyReceipt: () => {
        const receipt = pageRef.current.receipt;
        if (!receipt) return;
        const text = transitions.receiptClipboardText(receipt);
        let write: Promise<void>;
        try {
          write = navigator.clipboard.writeText(text);
        } catch (failure) {
          write = Promise.reject(failure);
        }
        write.then(
          () => showToast(transitions.RECEIPT_COPIED),
          () => showToast(transitions.CLIPBOARD_REFUSED),
        );
      },
      saveCard: () => {
        const receipt = pageRef.current.receipt;
        if (!receipt) return;
        void runBusy(async () => {
          const answer = await requestCard(receipt.soulId);
          if (answer) showToast(answer.message);
        });
      },
      goVerify: () => commit(transitions.goVerify(pageRef.current)),
      verifyCurrentSeal: () =>
        runBusy(async () => {
          const view = await requestVerifySoul(pageRef.current.receipt?.soulId ?? null);
          commit(transitions.applyVerification(pageRef.current, view, false));
          return "result";
        }),
      goExport: () => commit({ ...pageRef.current, screen: "export" }),
      exportBundle: () => {
        const current = pageRef.current;
        if (!transitions.exportAllowed(current) || !current.receipt) return;
        const { soulId } = current.receipt;
        void runBusy(async () => {
          const answer = await requestExport(soulId, transitions.exportPluginName(pageRef.current));
          if (!answer) return "opener";
          const result = transitions.applyExport(pageRef.current, answer);
          commit(result.state);
          showToast(result.toast);
          return "result";
        });
      },
      setPluginName: (name) => commit({ ...pageRef.current, exportPluginName: name }),
      home: () => commit({ ...pageRef.current, screen: "welcome" }),
    };
  }, [commit, runBusy, showToast]);

  const props: ScreenProps = { page, busy, coreMode, coreInfo, actions };
  return (
    <div className="studio" data-kvr-demo={DEMO_MARK} ref={rootRef}>
      <Frame {...props} toast={toast}>
        <Screen {...props} gate={gate} preview={preview} />
      </Frame>
    </div>
  );
}

function Screen(props: ScreenProps & { gate: SealGate; preview: string }) {
  const { page } = props;
  switch (page.screen) {
    case "map":
      return <MapScreen {...props} />;
    case "review":
      return <ReviewScreen {...props} />;
    case "seal":
      if (page.receipt) return <SealScreen {...props} receipt={page.receipt} />;
      break;
    case "verify":
    case "verify-only":
      return <VerifyScreen {...props} />;
    case "export":
      if (page.receipt) return <ExportScreen {...props} receipt={page.receipt} />;
      break;
    default:
      break;
  }
  return <WelcomeScreen {...props} />;
}
