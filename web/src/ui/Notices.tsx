import Alert from "@mui/material/Alert";
import AlertTitle from "@mui/material/AlertTitle";
import Box from "@mui/material/Box";
import Stack from "@mui/material/Stack";
import Typography from "@mui/material/Typography";
import { useEffect } from "react";
import type { Action } from "../state/reducer";
import { importRefusedGroup } from "../state/reducer";
import type { Notice } from "../state/model";

type Dispatch = (a: Action) => void;

export const noticeMs = 10_000;

export function noticeTitle(n: Notice): string | null {
  if (n.count < 2) return null;
  return n.group === importRefusedGroup ? `${n.count} files were not imported` : `${n.count} times`;
}

function NoticeItem({ notice, dispatch }: { notice: Notice; dispatch: Dispatch }) {
  // A merged notice comes with a new id, so its time starts again.
  useEffect(() => {
    const t = setTimeout(() => dispatch({ type: "dismissNotice", id: notice.id }), noticeMs);
    return () => clearTimeout(t);
  }, [notice.id, dispatch]);
  const title = noticeTitle(notice);
  return (
    <Alert
      role="status"
      severity={notice.severity}
      variant="filled"
      onClose={() => dispatch({ type: "dismissNotice", id: notice.id })}
      slotProps={{ closeButton: { "aria-label": "Dismiss notice" } }}
      sx={{ wordBreak: "break-word" }}
    >
      {title && <AlertTitle>{title}</AlertTitle>}
      {notice.text}
      {notice.lines && (
        <Box component="ul" sx={{ m: 0, mt: 0.5, pl: 2.5, maxHeight: 160, overflowY: "auto", fontSize: "0.8125rem" }}>
          {notice.lines.map((l, i) => (
            <li key={i}>{l}</li>
          ))}
        </Box>
      )}
      {notice.detail && (
        <Typography variant="caption" component="div" sx={{ opacity: 0.85, mt: 0.5 }}>
          {`Service: ${notice.detail}`}
        </Typography>
      )}
    </Alert>
  );
}

// In the page's flow below the right column's panels, where they cover nothing the user works with.
export default function Notices({ notices, dispatch }: { notices: Notice[]; dispatch: Dispatch }) {
  return (
    <Stack spacing={1} data-testid="notices">
      {notices.map((n) => (
        <NoticeItem key={n.id} notice={n} dispatch={dispatch} />
      ))}
    </Stack>
  );
}
